// The replacement of the global operator new and delete described in
// failing_new.hpp. Memory comes from malloc, so the sanitizers still see it.

// gcc pairs the malloc inside the replaced operator new with the free inside
// the replaced operator delete wherever both are inlined, and mistakes that
// for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "failing_new.hpp"

#include <cstdlib>
#include <new>

namespace failing_new {
namespace {
thread_local bool t_open = false;
thread_local long t_count = 0;
thread_local long t_fail_from = 0;

bool next_allocation_fails() {
    if (!t_open || (exempt != nullptr && exempt()))
        return false;
    ++t_count;
    return t_fail_from > 0 && t_count >= t_fail_from;
}

void* allocate(std::size_t size) {
    if (next_allocation_fails())
        return nullptr;
    return std::malloc(size ? size : 1);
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
