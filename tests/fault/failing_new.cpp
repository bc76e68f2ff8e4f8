// The replacement of the global operator new and delete described in
// failing_new.hpp. Memory comes from malloc, so the sanitizers still see it.

// gcc pairs the malloc inside the replaced operator new with the free inside
// the replaced operator delete wherever both are inlined, and mistakes that
// for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "failing_new.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace failing_new {
namespace {
thread_local bool t_open = false;
thread_local long t_count = 0;
thread_local long t_fail_from = 0;
thread_local int t_errno_on_success = 0;

bool next_allocation_fails() {
    if (!t_open || (exempt != nullptr && exempt()))
        return false;
    ++t_count;
    return t_fail_from > 0 && t_count >= t_fail_from;
}

// Sets errno where the window asks for it after an allocation that succeeded.
void after_success(bool counted) {
    if (counted && t_errno_on_success != 0)
        errno = t_errno_on_success;
}

void* allocate(std::size_t size) {
    const bool counted = t_open && (exempt == nullptr || !exempt());
    if (next_allocation_fails())
        return nullptr;
    void* const p = std::malloc(size ? size : 1);
    if (p != nullptr)
        after_success(counted);
    return p;
}
} // namespace

bool (*exempt)() = nullptr;

void reset(long fail_from) {
    t_count = 0;
    t_fail_from = fail_from;
}
long count() {
    return t_count;
}
void open_window() {
    t_open = true;
}
void set_errno_on_success(int e) {
    t_errno_on_success = e;
}
void close_window() {
    t_open = false;
}

} // namespace failing_new

void* operator new(std::size_t size) {
    if (void* p = failing_new::allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return failing_new::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return failing_new::allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

// The C++ runtime takes the memory of a thrown exception from malloc, not from
// operator new: its allocation is seen here, so that it may change errno like
// any other allocation. It is never made to fail.
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
    using fn = void* (*)(std::size_t) noexcept;
    static fn real = nullptr;
    if (real == nullptr)
        real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
    if (real == nullptr)
        std::abort();
    void* const p = real(size);
    failing_new::after_success(failing_new::t_open &&
                               (failing_new::exempt == nullptr || !failing_new::exempt()));
    return p;
}
