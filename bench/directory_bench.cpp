// The status of a five-component name through a directory handle, with the
// kernel's resolver and with the library's own, against a bare loop of
// openat2 (RESOLVE_BENEATH), fstat and close, and against the free status of
// the full path.

#include "bench_support.hpp"

#include "filesystem/directory.hpp"
#include "filesystem/operations.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kfs = ketra::filesystem;

namespace {

const char* const name = "a/b/c/d/f";

// The directory holding a/b/c/d/f, made once per run.
const std::string& base_dir() {
    static const std::string dir = [] {
        const std::string d = bench_support::scratch_subdir("confined");
        std::string p = d;
        for (const char* c : {"a", "b", "c", "d"}) {
            p += std::string("/") + c;
            bench_support::make_dir(p);
        }
        bench_support::write_file(p + "/f", 16);
        return d;
    }();
    return dir;
}

void status_handle(benchmark::State& state, const kfs::directory& d) {
    const kfs::path n(name);
    const bench_support::op_counters counters(state);
    for (auto _ : state) {
        kfs::file_status st = d.status(n);
        benchmark::DoNotOptimize(st);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void dir_status_ketra(benchmark::State& state) {
    const kfs::directory d{kfs::path(base_dir())};
    status_handle(state, d);
}

// One openat2 (RESOLVE_BENEATH) and fstat of name relative to dir, given an
// open_how of size bytes (the kernel takes a larger one whose tail is zero).
void bare_round(int dir, std::size_t size) {
    struct {
        struct open_how how;
        unsigned long long tail;
    } arg;
    std::memset(&arg, 0, sizeof arg);
    arg.how.flags = O_PATH | O_CLOEXEC;
    arg.how.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, dir, name, &arg, size);
    if (fd < 0)
        bench_support::fail("openat2", name);
    struct stat st;
    if (::fstat(static_cast<int>(fd), &st) != 0)
        bench_support::fail("fstat", name);
    ::close(static_cast<int>(fd));
    benchmark::DoNotOptimize(st);
}

void dir_status_bare(benchmark::State& state) {
    const bench_support::fd_owner dir{
        ::open(base_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0)
        bench_support::fail("open", base_dir());
    for (auto _ : state)
        bare_round(dir.fd, sizeof(struct open_how));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void dir_status_free(benchmark::State& state) {
    const kfs::path full(base_dir() + "/" + name);
    for (auto _ : state) {
        kfs::file_status st = kfs::status(full);
        benchmark::DoNotOptimize(st);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The library's own resolver is timed in a child process in which a system
// call filter makes openat2 answer ENOSYS when given an open_how of its own
// size, as on a kernel without it (the library then remembers that for the
// process). A filter slows every system call down, so the bare loop it is
// compared with runs in such a child too, its openat2 let through by a
// larger open_how. The child times rounds rounds of one or the other and
// sends the total back; every iteration is given its share of it.
double time_in_filtered_child(std::int64_t rounds, bool library) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        bench_support::fail("pipe");
    const bench_support::fd_owner read_end{pipe_fds[0]};
    const pid_t pid = ::fork();
    if (pid < 0)
        bench_support::fail("fork");
    if (pid == 0) {
        ::close(pipe_fds[0]);
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[3])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, sizeof(struct open_how), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                  filter};
        double seconds = -1;
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0) {
            try {
                const kfs::directory d{kfs::path(base_dir())};
                const kfs::path n(name);
                d.status(n); // the kernel's answer ENOSYS is remembered from here on
                const auto t0 = std::chrono::steady_clock::now();
                for (std::int64_t i = 0; i < rounds; ++i) {
                    if (library) {
                        kfs::file_status st = d.status(n);
                        benchmark::DoNotOptimize(st);
                    } else {
                        bare_round(d.native_handle(), sizeof(struct open_how) + 8);
                    }
                }
                seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            } catch (...) {
                seconds = -1;
            }
        }
        const ssize_t put = ::write(pipe_fds[1], &seconds, sizeof seconds);
        ::_exit(put == static_cast<ssize_t>(sizeof seconds) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    double seconds = -1;
    const ssize_t got = ::read(read_end.fd, &seconds, sizeof seconds);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return got == static_cast<ssize_t>(sizeof seconds) ? seconds : -1;
}

void filtered(benchmark::State& state, bool library) {
    const std::int64_t rounds = static_cast<std::int64_t>(state.max_iterations);
    const double seconds = time_in_filtered_child(rounds, library);
    if (seconds < 0) {
        state.SkipWithError("the child could not set up its system call filter");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(seconds / static_cast<double>(rounds));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void dir_status_fallback_ketra(benchmark::State& state) {
    filtered(state, true);
}
void dir_status_fallback_bare(benchmark::State& state) {
    filtered(state, false);
}

} // namespace

BENCHMARK(dir_status_ketra)->Name("dir_status/ketra");
BENCHMARK(dir_status_bare)->Name("dir_status/bare");
BENCHMARK(dir_status_free)->Name("dir_status/free");
BENCHMARK(dir_status_fallback_ketra)->Name("dir_status_fallback/ketra")->UseManualTime();
BENCHMARK(dir_status_fallback_bare)->Name("dir_status_fallback/bare")->UseManualTime();
