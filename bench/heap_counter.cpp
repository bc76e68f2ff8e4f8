// Heap accounting for the benchmarks. The global operator new is replaced to
// count its calls (the allocations a path operation makes); the malloc family
// is interposed, on top of the C library's own allocator, to keep the bytes
// in use and their peak, so that buffers and directory streams allocated
// with malloc inside the C library are seen as well as those of operator new.

#include "bench_support.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KETRA_FS_BENCH_NO_MALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define KETRA_FS_BENCH_NO_MALLOC_HOOKS 1
#endif
#endif
#if !defined(__GLIBC__)
#define KETRA_FS_BENCH_NO_MALLOC_HOOKS 1
#endif

namespace {

std::atomic<std::uint64_t> g_new_calls{0};
std::atomic<std::int64_t> g_in_use{0};
std::atomic<std::int64_t> g_peak{0};

void* counted_new(std::size_t n) {
    g_new_calls.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        if (void* p = std::malloc(n == 0 ? 1 : n))
            return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

} // namespace

void* operator new(std::size_t n) {
    return counted_new(n);
}
void* operator new[](std::size_t n) {
    return counted_new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_new(n);
    } catch (...) {
        return nullptr;
    }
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
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

#if !defined(KETRA_FS_BENCH_NO_MALLOC_HOOKS)

#include <malloc.h>

// The C library's allocator under its internal names, which it exports for
// exactly this purpose: wrapping malloc without reimplementing it.
extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

void note_alloc(void* p) {
    if (p == nullptr)
        return;
    const std::int64_t now = g_in_use.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                                std::memory_order_relaxed) +
                             static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void note_free(void* p) {
    if (p != nullptr)
        g_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                           std::memory_order_relaxed);
}

} // namespace

extern "C" {

void* malloc(std::size_t n) {
    void* p = __libc_malloc(n);
    note_alloc(p);
    return p;
}

void free(void* p) {
    note_free(p);
    __libc_free(p);
}

void* calloc(std::size_t n, std::size_t size) {
    void* p = __libc_calloc(n, size);
    note_alloc(p);
    return p;
}

void* realloc(void* old, std::size_t n) {
    const std::size_t old_size = old != nullptr ? malloc_usable_size(old) : 0;
    void* p = __libc_realloc(old, n);
    if (p == nullptr && n != 0)
        return nullptr; // the old block is untouched
    g_in_use.fetch_sub(static_cast<std::int64_t>(old_size), std::memory_order_relaxed);
    note_alloc(p);
    return p;
}

void* memalign(std::size_t alignment, std::size_t n) {
    void* p = __libc_memalign(alignment, n);
    note_alloc(p);
    return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t n) {
    return memalign(alignment, n);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return 22; // EINVAL
    void* p = memalign(alignment, n);
    if (p == nullptr)
        return 12; // ENOMEM
    *out = p;
    return 0;
}

void* valloc(std::size_t n) {
    return memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), n);
}

} // extern "C"

#endif

namespace bench_support {

std::uint64_t new_calls() {
    return g_new_calls.load(std::memory_order_relaxed);
}

bool heap_bytes_counted() {
#if defined(KETRA_FS_BENCH_NO_MALLOC_HOOKS)
    return false;
#else
    return true;
#endif
}

std::int64_t heap_bytes_in_use() {
    return g_in_use.load(std::memory_order_relaxed);
}

std::int64_t heap_bytes_peak() {
    return g_peak.load(std::memory_order_relaxed);
}

void reset_heap_peak() {
    g_peak.store(g_in_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

} // namespace bench_support
