// The system-call fault injector: replacements of the C library's file system
// calls, built into a shared library that a test program links with. Calls
// resolve to the first definition in the process's search order, which puts a
// library the program links with ahead of the C library; a sanitizer runtime,
// when present, comes first of all and reaches these definitions through its
// own next-symbol lookup. Each replacement forwards to the next definition
// after itself (dlsym with RTLD_NEXT), so the chain stays intact either way.

#include "fault_injection.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <initializer_list>

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace fault {
namespace {

thread_local bool t_armed = false;
// Non-zero while a replacement is running on this thread, so the calls that
// the next definition makes in turn are neither counted nor failed.
thread_local int t_depth = 0;

plan g_plan;
std::vector<call_record> g_calls;
long g_failed = 0;
std::vector<std::string> g_cloexec_violations;
unsigned long g_random = 0; // the state of the fixed sequence of getrandom

struct nested {
    nested() { ++t_depth; }
    ~nested() { --t_depth; }
    nested(const nested&) = delete;
    nested& operator=(const nested&) = delete;
};

// Records the call when armed; returns the error number to fail it with, or 0.
int intercept(const char* fn, const char* arg) {
    if (!t_armed || t_depth > 0)
        return 0;
    const nested guard;
    g_calls.push_back(call_record{fn, arg ? arg : ""});
    const long n = static_cast<long>(g_calls.size());
    if (g_plan.before_call)
        g_plan.before_call(n, g_calls.back());
    if (g_plan.fail_at <= 0 || n < g_plan.fail_at)
        return g_plan.always_fail == fn ? g_plan.always_err : 0;
    if (n == g_plan.fail_at) {
        ++g_failed;
        return g_plan.err;
    }
    if (g_plan.from_then_on) {
        ++g_failed;
        return g_plan.later_err ? g_plan.later_err : g_plan.err;
    }
    return g_plan.always_fail == fn ? g_plan.always_err : 0;
}

// With check_cloexec, records each of fds (AT_FDCWD aside) that is not an
// open descriptor with FD_CLOEXEC set. Asked of the kernel directly, so that
// the question is neither recorded nor failed; errno is left as it was.
void check_cloexec(const char* fn, std::initializer_list<int> fds) {
    if (!t_armed || t_depth > 0 || !g_plan.check_cloexec)
        return;
    const nested guard;
    const int saved = errno;
    for (const int fd : fds) {
        if (fd == AT_FDCWD)
            continue;
        const long flags = ::syscall(SYS_fcntl, fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) != 0)
            continue;
        g_cloexec_violations.push_back(std::string(fn) + "(" + std::to_string(fd) +
                                       "): " + (flags < 0 ? "not open" : "not close-on-exec"));
    }
    errno = saved;
}

bool short_writes() {
    return t_armed && t_depth == 0 && g_plan.short_writes;
}

bool writes_nothing() {
    return t_armed && t_depth == 0 && g_plan.writes_nothing;
}

bool unknown_types() {
    return t_armed && t_depth == 0 && g_plan.unknown_types;
}

bool kernel_copies_nothing() {
    return t_armed && t_depth == 0 && g_plan.kernel_copies_nothing;
}

bool kernel_lacks_openat2() {
    return t_armed && t_depth == 0 && g_plan.no_openat2;
}

unsigned long open_files_limit() {
    return t_armed && t_depth == 0 ? g_plan.open_files_limit : 0;
}

bool fixed_random() {
    return t_armed && t_depth == 0;
}

template <class T> using same = T;

// The next definition of a function, looked up once into slot. No guarded
// static: a sanitizer runtime may call in before its own start-up is done.
template <class F> F next(F& slot, const char* name) {
    F f = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (f == nullptr) {
        void* p = ::dlsym(RTLD_NEXT, name);
        if (p == nullptr)
            std::abort();
        f = reinterpret_cast<F>(p);
        __atomic_store_n(&slot, f, __ATOMIC_RELEASE);
    }
    return f;
}

} // namespace

void arm(const plan& p) {
    g_plan = p;
    g_calls.clear();
    g_failed = 0;
    g_cloexec_violations.clear();
    g_random = 0;
    t_armed = true;
}

void disarm() {
    t_armed = false;
}

const std::vector<call_record>& calls() {
    return g_calls;
}

long failed_calls() {
    return g_failed;
}

const std::vector<std::string>& cloexec_violations() {
    return g_cloexec_violations;
}

bool busy() {
    return t_depth > 0;
}

} // namespace fault

// Declares real, the next definition of the function named name, of the
// function pointer type given last.
#define KETRA_FAULT_REAL(name, ...)                                                                \
    static fault::same<__VA_ARGS__> slot = nullptr;                                                \
    const auto real = fault::next(slot, name)

// The descriptors a call takes, as a parenthesised list, for check_cloexec.
#define KETRA_FAULT_FDS(...)                                                                       \
    { __VA_ARGS__ }

// Calls that fail by returning -1 and setting errno, and otherwise forward;
// fds lists the descriptors among the call's parameters.
#define KETRA_FAULT_FORWARD_FDS(ret, sym, fn, arg, fds, params, args)                              \
    extern "C" KETRA_FAULT_API ret sym params {                                                    \
        KETRA_FAULT_REAL(#sym, ret(*) params);                                                     \
        fault::check_cloexec(fn, KETRA_FAULT_FDS fds);                                             \
        if (const int e = fault::intercept(fn, arg)) {                                             \
            errno = e;                                                                             \
            return -1;                                                                             \
        }                                                                                          \
        const fault::nested guard;                                                                 \
        return real args;                                                                          \
    }
#define KETRA_FAULT_FORWARD(ret, sym, fn, arg, params, args)                                       \
    KETRA_FAULT_FORWARD_FDS(ret, sym, fn, arg, (), params, args)

KETRA_FAULT_FORWARD(int, stat, "stat", p, (const char* p, struct stat* st) noexcept, (p, st))
KETRA_FAULT_FORWARD(int, stat64, "stat", p, (const char* p, struct stat64* st) noexcept, (p, st))
KETRA_FAULT_FORWARD(int, lstat, "lstat", p, (const char* p, struct stat* st) noexcept, (p, st))
KETRA_FAULT_FORWARD(int, lstat64, "lstat", p, (const char* p, struct stat64* st) noexcept, (p, st))
KETRA_FAULT_FORWARD_FDS(int, fstat, "fstat", nullptr, (fd), (int fd, struct stat* st) noexcept,
                        (fd, st))
KETRA_FAULT_FORWARD_FDS(int, fstat64, "fstat", nullptr, (fd), (int fd, struct stat64* st) noexcept,
                        (fd, st))
KETRA_FAULT_FORWARD_FDS(int, fstatat, "fstatat", p, (dfd),
                        (int dfd, const char* p, struct stat* st, int fl) noexcept,
                        (dfd, p, st, fl))
KETRA_FAULT_FORWARD_FDS(int, fstatat64, "fstatat", p, (dfd),
                        (int dfd, const char* p, struct stat64* st, int fl) noexcept,
                        (dfd, p, st, fl))
KETRA_FAULT_FORWARD_FDS(int, fstatfs, "fstatfs", nullptr, (fd),
                        (int fd, struct statfs* st) noexcept, (fd, st))
KETRA_FAULT_FORWARD_FDS(int, fstatfs64, "fstatfs", nullptr, (fd),
                        (int fd, struct statfs64* st) noexcept, (fd, st))
KETRA_FAULT_FORWARD(int, mkdir, "mkdir", p, (const char* p, mode_t m) noexcept, (p, m))
KETRA_FAULT_FORWARD_FDS(int, mkdirat, "mkdirat", p, (dfd),
                        (int dfd, const char* p, mode_t m) noexcept, (dfd, p, m))
KETRA_FAULT_FORWARD(int, rename, "rename", a, (const char* a, const char* b) noexcept, (a, b))
KETRA_FAULT_FORWARD_FDS(int, renameat, "renameat", a, (da, db),
                        (int da, const char* a, int db, const char* b) noexcept, (da, a, db, b))
KETRA_FAULT_FORWARD_FDS(int, renameat2, "renameat2", a, (da, db),
                        (int da, const char* a, int db, const char* b, unsigned fl) noexcept,
                        (da, a, db, b, fl))
KETRA_FAULT_FORWARD(int, remove, "remove", p, (const char* p) noexcept, (p))
KETRA_FAULT_FORWARD(int, unlink, "unlink", p, (const char* p) noexcept, (p))
KETRA_FAULT_FORWARD_FDS(int, unlinkat, "unlinkat", p, (dfd),
                        (int dfd, const char* p, int fl) noexcept, (dfd, p, fl))
KETRA_FAULT_FORWARD(int, rmdir, "rmdir", p, (const char* p) noexcept, (p))
KETRA_FAULT_FORWARD(int, utime, "utime", p, (const char* p, const struct utimbuf* t) noexcept,
                    (p, t))
KETRA_FAULT_FORWARD(int, utimes, "utimes", p, (const char* p, const struct timeval t[2]) noexcept,
                    (p, t))
KETRA_FAULT_FORWARD_FDS(int, utimensat, "utimensat", p, (dfd),
                        (int dfd, const char* p, const struct timespec t[2], int fl) noexcept,
                        (dfd, p, t, fl))
KETRA_FAULT_FORWARD_FDS(int, futimens, "futimens", nullptr, (fd),
                        (int fd, const struct timespec t[2]) noexcept, (fd, t))
KETRA_FAULT_FORWARD(long, sysconf, "sysconf", nullptr, (int name) noexcept, (name))
// A symbolic link is recorded by the entry it makes (the link), since its
// target is only text; a hard link, like a rename, by the existing entry.
KETRA_FAULT_FORWARD(int, symlink, "symlink", l, (const char* t, const char* l) noexcept, (t, l))
KETRA_FAULT_FORWARD_FDS(int, symlinkat, "symlinkat", l, (dfd),
                        (const char* t, int dfd, const char* l) noexcept, (t, dfd, l))
KETRA_FAULT_FORWARD(ssize_t, readlink, "readlink", p, (const char* p, char* buf, size_t n) noexcept,
                    (p, buf, n))
KETRA_FAULT_FORWARD_FDS(ssize_t, readlinkat, "readlinkat", p, (dfd),
                        (int dfd, const char* p, char* buf, size_t n) noexcept, (dfd, p, buf, n))
KETRA_FAULT_FORWARD(int, link, "link", a, (const char* a, const char* b) noexcept, (a, b))
KETRA_FAULT_FORWARD_FDS(int, linkat, "linkat", a, (da, db),
                        (int da, const char* a, int db, const char* b, int fl) noexcept,
                        (da, a, db, b, fl))
KETRA_FAULT_FORWARD(int, chmod, "chmod", p, (const char* p, mode_t m) noexcept, (p, m))
KETRA_FAULT_FORWARD_FDS(int, fchmodat, "fchmodat", p, (dfd),
                        (int dfd, const char* p, mode_t m, int fl) noexcept, (dfd, p, m, fl))
KETRA_FAULT_FORWARD_FDS(int, fsync, "fsync", nullptr, (fd), (int fd), (fd))
KETRA_FAULT_FORWARD_FDS(int, syncfs, "syncfs", nullptr, (fd), (int fd) noexcept, (fd))
KETRA_FAULT_FORWARD(int, chdir, "chdir", p, (const char* p) noexcept, (p))
KETRA_FAULT_FORWARD(int, truncate, "truncate", p, (const char* p, off_t n) noexcept, (p, n))
KETRA_FAULT_FORWARD(int, truncate64, "truncate", p, (const char* p, off64_t n) noexcept, (p, n))
KETRA_FAULT_FORWARD(int, statvfs, "statvfs", p, (const char* p, struct statvfs* v) noexcept, (p, v))
KETRA_FAULT_FORWARD(int, statvfs64, "statvfs", p, (const char* p, struct statvfs64* v) noexcept,
                    (p, v))
KETRA_FAULT_FORWARD_FDS(int, fchmod, "fchmod", nullptr, (fd), (int fd, mode_t m) noexcept, (fd, m))
KETRA_FAULT_FORWARD_FDS(int, fchown, "fchown", nullptr, (fd), (int fd, uid_t u, gid_t g) noexcept,
                        (fd, u, g))
KETRA_FAULT_FORWARD_FDS(int, fchownat, "fchownat", p, (dfd),
                        (int dfd, const char* p, uid_t u, gid_t g, int fl) noexcept,
                        (dfd, p, u, g, fl))

// realpath fails by returning a null pointer; the steps it takes inside the
// C library are not seen one by one.
extern "C" KETRA_FAULT_API char* realpath(const char* p, char* out) noexcept {
    KETRA_FAULT_REAL("realpath", char* (*)(const char*, char*));
    if (const int e = fault::intercept("realpath", p)) {
        errno = e;
        return nullptr;
    }
    const fault::nested guard;
    return real(p, out);
}

// read and write; write with the short transfers of a plan's short_writes,
// or moving nothing for writes_nothing.
#define KETRA_FAULT_IO(sym, buf_type, is_write)                                                    \
    extern "C" KETRA_FAULT_API ssize_t sym(int fd, buf_type buf, size_t n) {                       \
        KETRA_FAULT_REAL(#sym, ssize_t (*)(int, buf_type, size_t));                                \
        const bool shorten = is_write && fault::short_writes();                                    \
        const bool nothing = is_write && fault::writes_nothing();                                  \
        fault::check_cloexec(#sym, {fd});                                                          \
        if (const int e = fault::intercept(#sym, nullptr)) {                                       \
            errno = e;                                                                             \
            return -1;                                                                             \
        }                                                                                          \
        if (nothing && n > 0)                                                                      \
            return 0;                                                                              \
        const fault::nested guard;                                                                 \
        return real(fd, buf, shorten && n > 1 ? 1 : n);                                            \
    }

KETRA_FAULT_IO(read, void*, false)
KETRA_FAULT_IO(write, const void*, true)

// copy_file_range with the short transfers of short_writes, or moving
// nothing at all for kernel_copies_nothing.
extern "C" KETRA_FAULT_API ssize_t copy_file_range(int in, __off64_t* in_off, int out,
                                                   __off64_t* out_off, size_t n, unsigned fl) {
    KETRA_FAULT_REAL("copy_file_range",
                     ssize_t(*)(int, __off64_t*, int, __off64_t*, size_t, unsigned));
    const bool shorten = fault::short_writes();
    const bool nothing = fault::kernel_copies_nothing();
    fault::check_cloexec("copy_file_range", {in, out});
    if (const int e = fault::intercept("copy_file_range", nullptr)) {
        errno = e;
        return -1;
    }
    if (nothing)
        return 0;
    const fault::nested guard;
    return real(in, in_off, out, out_off, shorten && n > 1 ? 1 : n, fl);
}

// getrlimit, with the soft limit of open files lowered to a plan's
// open_files_limit.
#define KETRA_FAULT_GETRLIMIT(sym, limits)                                                         \
    extern "C" KETRA_FAULT_API int sym(__rlimit_resource_t r, limits* rl) noexcept {               \
        KETRA_FAULT_REAL(#sym, int (*)(__rlimit_resource_t, limits*));                             \
        const unsigned long lower = fault::open_files_limit();                                     \
        if (const int e = fault::intercept("getrlimit", nullptr)) {                                \
            errno = e;                                                                             \
            return -1;                                                                             \
        }                                                                                          \
        const fault::nested guard;                                                                 \
        const int rc = real(r, rl);                                                                \
        if (rc == 0 && lower != 0 && r == RLIMIT_NOFILE && rl->rlim_cur > lower)                   \
            rl->rlim_cur = lower;                                                                  \
        return rc;                                                                                 \
    }

KETRA_FAULT_GETRLIMIT(getrlimit, struct rlimit)
KETRA_FAULT_GETRLIMIT(getrlimit64, struct rlimit64)

// lseek, recorded with the name of its whence as the argument ("SEEK_DATA"),
// so that a sweep can tell a search for data from a plain seek.
namespace fault {
namespace {
const char* whence_name(int whence) {
    switch (whence) {
    case SEEK_SET:
        return "SEEK_SET";
    case SEEK_CUR:
        return "SEEK_CUR";
    case SEEK_END:
        return "SEEK_END";
    case SEEK_DATA:
        return "SEEK_DATA";
    case SEEK_HOLE:
        return "SEEK_HOLE";
    default:
        return "";
    }
}
} // namespace
} // namespace fault

#define KETRA_FAULT_LSEEK(sym, off_type)                                                           \
    extern "C" KETRA_FAULT_API off_type sym(int fd, off_type off, int whence) noexcept {           \
        KETRA_FAULT_REAL(#sym, off_type (*)(int, off_type, int));                                  \
        fault::check_cloexec("lseek", {fd});                                                       \
        if (const int e = fault::intercept("lseek", fault::whence_name(whence))) {                 \
            errno = e;                                                                             \
            return -1;                                                                             \
        }                                                                                          \
        const fault::nested guard;                                                                 \
        return real(fd, off, whence);                                                              \
    }

KETRA_FAULT_LSEEK(lseek, off_t)
KETRA_FAULT_LSEEK(lseek64, off64_t)
KETRA_FAULT_FORWARD_FDS(int, ftruncate, "ftruncate", nullptr, (fd), (int fd, off_t n) noexcept,
                        (fd, n))
KETRA_FAULT_FORWARD_FDS(int, ftruncate64, "ftruncate", nullptr, (fd), (int fd, off64_t n) noexcept,
                        (fd, n))

// getrandom, delivering the fixed sequence while armed.
extern "C" KETRA_FAULT_API ssize_t getrandom(void* buf, size_t n, unsigned fl) {
    KETRA_FAULT_REAL("getrandom", ssize_t(*)(void*, size_t, unsigned));
    const bool fixed = fault::fixed_random();
    if (const int e = fault::intercept("getrandom", nullptr)) {
        errno = e;
        return -1;
    }
    if (fixed) {
        unsigned char* const bytes = static_cast<unsigned char*>(buf);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<unsigned char>((fault::g_random++ * 37 + 11) & 0xff);
        return static_cast<ssize_t>(n);
    }
    const fault::nested guard;
    return real(buf, n, fl);
}

// The system calls the library makes through syscall(), for want of a C
// library wrapper (openat2, fchmodat2), each recorded under its own name with
// its path argument; any other number (the C library's own and the sanitizer
// runtimes' calls among them) is passed on unseen. Up to six arguments are
// passed on, as the C library's own syscall() reads them.
namespace fault {
namespace {
#ifndef SYS_openat2
constexpr long sys_openat2 = 437;
#else
constexpr long sys_openat2 = SYS_openat2;
#endif
#ifndef SYS_fchmodat2
constexpr long sys_fchmodat2 = 452;
#else
constexpr long sys_fchmodat2 = SYS_fchmodat2;
#endif
} // namespace
} // namespace fault

extern "C" KETRA_FAULT_API long syscall(long number, ...) noexcept {
    KETRA_FAULT_REAL("syscall", long (*)(long, ...));
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& x : a)
        x = va_arg(ap, long);
    va_end(ap);
    const bool named = number == fault::sys_openat2 || number == fault::sys_fchmodat2;
    if (!named) {
        const fault::nested guard;
        return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    const char* const fn = number == fault::sys_openat2 ? "openat2" : "fchmodat2";
    const bool missing = number == fault::sys_openat2 && fault::kernel_lacks_openat2();
    fault::check_cloexec(fn, {static_cast<int>(a[0])});
    if (const int e = fault::intercept(fn, reinterpret_cast<const char*>(a[1]))) {
        errno = e;
        return -1;
    }
    if (missing) {
        errno = ENOSYS;
        return -1;
    }
    const fault::nested guard;
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// open and openat carry a mode only when they may create the file.
namespace fault {
namespace {
bool takes_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The path an open of p opens: open_to in place of open_from.
const char* opened_path(const char* p) {
    if (t_armed && t_depth == 0 && !g_plan.open_from.empty() && g_plan.open_from == p)
        return g_plan.open_to.c_str();
    return p;
}

// Whether an open with these flags is refused for no_unnamed_files; asked
// before the call is recorded.
bool refuses_unnamed(int flags) {
    return t_armed && t_depth == 0 && g_plan.no_unnamed_files && (flags & O_TMPFILE) == O_TMPFILE;
}

template <class Real, class... Args>
int open_like(const char* fn, const char* p, bool refused, Real real, Args... args) {
    if (const int e = intercept(fn, p)) {
        errno = e;
        return -1;
    }
    if (refused) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const nested guard;
    return real(args...);
}

// close and closedir always release what they are given, as the kernel does
// when it reports a failure of close; only the result is made to fail.
template <class T> int release(const char* fn, int (*real)(T), T x) {
    const int e = intercept(fn, nullptr);
    const nested guard;
    const int rc = real(x);
    if (e == 0)
        return rc;
    errno = e;
    return -1;
}
} // namespace
} // namespace fault

#define KETRA_FAULT_MODE(flags, mode)                                                              \
    mode_t mode = 0;                                                                               \
    if (fault::takes_mode(flags)) {                                                                \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode = static_cast<mode_t>(va_arg(ap, unsigned));                                          \
        va_end(ap);                                                                                \
    }

#define KETRA_FAULT_OPEN(sym)                                                                      \
    extern "C" KETRA_FAULT_API int sym(const char* p, int flags, ...) {                            \
        KETRA_FAULT_REAL(#sym, int (*)(const char*, int, ...));                                    \
        KETRA_FAULT_MODE(flags, mode)                                                              \
        const bool refused = fault::refuses_unnamed(flags);                                        \
        const char* const opened = fault::opened_path(p);                                          \
        return fault::open_like("open", p, refused, real, opened, flags, mode);                    \
    }
#define KETRA_FAULT_OPENAT(sym)                                                                    \
    extern "C" KETRA_FAULT_API int sym(int dfd, const char* p, int flags, ...) {                   \
        KETRA_FAULT_REAL(#sym, int (*)(int, const char*, int, ...));                               \
        KETRA_FAULT_MODE(flags, mode)                                                              \
        const bool refused = fault::refuses_unnamed(flags);                                        \
        fault::check_cloexec("openat", {dfd});                                                     \
        return fault::open_like("openat", p, refused, real, dfd, p, flags, mode);                  \
    }

KETRA_FAULT_OPEN(open)
KETRA_FAULT_OPEN(open64)
KETRA_FAULT_OPENAT(openat)
KETRA_FAULT_OPENAT(openat64)

// fcntl's third argument is an integer or a pointer by command; like the C
// library itself, it is passed on as a pointer-sized value.
#define KETRA_FAULT_FCNTL(sym)                                                                     \
    extern "C" KETRA_FAULT_API int sym(int fd, int cmd, ...) {                                     \
        KETRA_FAULT_REAL(#sym, int (*)(int, int, ...));                                            \
        va_list ap;                                                                                \
        va_start(ap, cmd);                                                                         \
        void* const arg = va_arg(ap, void*);                                                       \
        va_end(ap);                                                                                \
        fault::check_cloexec("fcntl", {fd});                                                       \
        return fault::open_like("fcntl", nullptr, false, real, fd, cmd, arg);                      \
    }

KETRA_FAULT_FCNTL(fcntl)
KETRA_FAULT_FCNTL(fcntl64)

// On a 32-bit glibc host, code built with a 64-bit time_t (as the library is)
// calls these entry points in place of the ones above. The injector itself is
// built without that definition, so the names above keep their plain meaning;
// the buffers are only passed on, so their types stay opaque here.
#if defined(__GLIBC__) && __TIMESIZE == 32
KETRA_FAULT_FORWARD(int, __stat64_time64, "stat", p, (const char* p, void* st) noexcept, (p, st))
KETRA_FAULT_FORWARD(int, __lstat64_time64, "lstat", p, (const char* p, void* st) noexcept, (p, st))
KETRA_FAULT_FORWARD_FDS(int, __fstat64_time64, "fstat", nullptr, (fd), (int fd, void* st) noexcept,
                        (fd, st))
KETRA_FAULT_FORWARD_FDS(int, __fstatat64_time64, "fstatat", p, (dfd),
                        (int dfd, const char* p, void* st, int fl) noexcept, (dfd, p, st, fl))
KETRA_FAULT_FORWARD(int, __utime64, "utime", p, (const char* p, const void* t) noexcept, (p, t))
KETRA_FAULT_FORWARD(int, __utimes64, "utimes", p, (const char* p, const void* t) noexcept, (p, t))
KETRA_FAULT_FORWARD_FDS(int, __utimensat64, "utimensat", p, (dfd),
                        (int dfd, const char* p, const void* t, int fl) noexcept, (dfd, p, t, fl))
KETRA_FAULT_FORWARD_FDS(int, __futimens64, "futimens", nullptr, (fd),
                        (int fd, const void* t) noexcept, (fd, t))
KETRA_FAULT_FCNTL(__fcntl_time64)
#endif

extern "C" KETRA_FAULT_API int close(int fd) {
    KETRA_FAULT_REAL("close", int (*)(int));
    fault::check_cloexec("close", {fd});
    return fault::release("close", real, fd);
}

extern "C" KETRA_FAULT_API int closedir(DIR* d) {
    KETRA_FAULT_REAL("closedir", int (*)(DIR*));
    fault::check_cloexec("closedir", {::dirfd(d)});
    return fault::release("closedir", real, d);
}

extern "C" KETRA_FAULT_API char* getcwd(char* buf, size_t size) noexcept {
    KETRA_FAULT_REAL("getcwd", char* (*)(char*, size_t));
    if (const int e = fault::intercept("getcwd", nullptr)) {
        errno = e;
        return nullptr;
    }
    const fault::nested guard;
    return real(buf, size);
}

#define KETRA_FAULT_OPENDIR(sym, fn, param_type, arg, fds)                                         \
    extern "C" KETRA_FAULT_API DIR* sym(param_type x) {                                            \
        KETRA_FAULT_REAL(#sym, DIR* (*)(param_type));                                              \
        fault::check_cloexec(fn, KETRA_FAULT_FDS fds);                                             \
        if (const int e = fault::intercept(fn, arg)) {                                             \
            errno = e;                                                                             \
            return nullptr;                                                                        \
        }                                                                                          \
        const fault::nested guard;                                                                 \
        return real(x);                                                                            \
    }

KETRA_FAULT_OPENDIR(opendir, "opendir", const char*, x, ())
KETRA_FAULT_OPENDIR(fdopendir, "fdopendir", int, nullptr, (x))

#define KETRA_FAULT_READDIR(sym, entry)                                                            \
    extern "C" KETRA_FAULT_API entry* sym(DIR* d) {                                                \
        KETRA_FAULT_REAL(#sym, entry* (*)(DIR*));                                                  \
        const bool hide = fault::unknown_types();                                                  \
        fault::check_cloexec("readdir", {::dirfd(d)});                                             \
        if (const int e = fault::intercept("readdir", nullptr)) {                                  \
            errno = e;                                                                             \
            return nullptr;                                                                        \
        }                                                                                          \
        const fault::nested guard;                                                                 \
        entry* const got = real(d);                                                                \
        if (hide && got != nullptr)                                                                \
            got->d_type = DT_UNKNOWN;                                                              \
        return got;                                                                                \
    }                                                                                              \
    extern "C" KETRA_FAULT_API int sym##_r(DIR* d, entry* buf, entry** result) {                   \
        KETRA_FAULT_REAL(#sym "_r", int (*)(DIR*, entry*, entry**));                               \
        const bool hide = fault::unknown_types();                                                  \
        fault::check_cloexec("readdir_r", {::dirfd(d)});                                           \
        if (const int e = fault::intercept("readdir_r", nullptr)) {                                \
            *result = nullptr;                                                                     \
            return e;                                                                              \
        }                                                                                          \
        const fault::nested guard;                                                                 \
        const int rc = real(d, buf, result);                                                       \
        if (hide && rc == 0 && *result != nullptr)                                                 \
            (*result)->d_type = DT_UNKNOWN;                                                        \
        return rc;                                                                                 \
    }

KETRA_FAULT_READDIR(readdir, struct dirent)
KETRA_FAULT_READDIR(readdir64, struct dirent64)
