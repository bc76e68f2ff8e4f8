// Helpers shared by the benchmark programs: heap accounting, workload sizes
// and a scratch directory handled with plain POSIX calls.
#ifndef KETRA_FS_BENCH_SUPPORT_HPP
#define KETRA_FS_BENCH_SUPPORT_HPP

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench_support {

// Throws the failure of a set-up step that has just set errno: what (and p)
// with the system's description.
[[noreturn]] void fail(const std::string& what);
[[noreturn]] void fail(const char* what, const std::string& p);

// Closes a descriptor when it goes out of scope (-1: nothing to close).
struct fd_owner {
    int fd;
    ~fd_owner() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Deleter for directory streams held by std::unique_ptr.
struct dir_closer {
    void operator()(DIR* d) const { ::closedir(d); }
};

// ---- heap accounting (heap_counter.cpp) ---------------------------------------

// Calls of the global operator new (every form) since the program started.
std::uint64_t new_calls();
// Whether the malloc family is counted (not under a sanitizer, which brings
// its own allocator).
bool heap_bytes_counted();
// Bytes of heap in use (usable sizes of live malloc blocks, operator new
// included) and the highest value since the last reset_heap_peak().
std::int64_t heap_bytes_in_use();
std::int64_t heap_bytes_peak();
void reset_heap_peak();

// User-mode instructions retired by this thread, through perf_event_open;
// -1 when the system does not allow counting them.
class instruction_counter {
public:
    instruction_counter();
    ~instruction_counter();
    instruction_counter(const instruction_counter&) = delete;
    instruction_counter& operator=(const instruction_counter&) = delete;
    std::int64_t read() const;

private:
    int m_fd;
};

// Counts operator new calls and user-mode instructions over a benchmark's
// timed loop (it lives as long as the loop) and reports them per iteration
// as the counters "allocs" and "instructions". Instruction counts, unlike
// times, barely move with the load of a shared machine.
class op_counters {
public:
    explicit op_counters(benchmark::State& state)
        : m_state(state), m_start(new_calls()), m_instr_start(m_instr.read()) {}
    ~op_counters() {
        const std::int64_t instr = m_instr.read();
        m_state.counters["allocs"] = benchmark::Counter(static_cast<double>(new_calls() - m_start),
                                                        benchmark::Counter::kAvgIterations);
        if (instr >= 0 && m_instr_start >= 0)
            m_state.counters["instructions"] = benchmark::Counter(
                static_cast<double>(instr - m_instr_start), benchmark::Counter::kAvgIterations);
    }
    op_counters(const op_counters&) = delete;
    op_counters& operator=(const op_counters&) = delete;

private:
    benchmark::State& m_state;
    std::uint64_t m_start;
    instruction_counter m_instr;
    std::int64_t m_instr_start;
};

// Measures the heap growth of one operation: the peak of bytes in use while
// it ran, above what was in use when it started. The largest value seen is
// reported as the counter "peak_heap_bytes" (-1 when the heap is not counted).
class heap_peak {
public:
    void start() {
        m_base = heap_bytes_in_use();
        reset_heap_peak();
    }
    void stop() {
        const std::int64_t grown = heap_bytes_peak() - m_base;
        if (grown > m_max)
            m_max = grown;
    }
    void report(benchmark::State& state) const {
        state.counters["peak_heap_bytes"] = heap_bytes_counted() ? static_cast<double>(m_max) : -1;
    }

private:
    std::int64_t m_base = 0;
    std::int64_t m_max = 0;
};

// Manual timing of one operation inside a benchmark iteration.
template <class F> void time_once(benchmark::State& state, F&& op) {
    const auto t0 = std::chrono::steady_clock::now();
    op();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
}

// ---- other programs -------------------------------------------------------------

// Runs the program argv[0] (searched in PATH) with the arguments argv and
// waits for it; throws std::runtime_error unless it exits with status 0.
void run_program(const std::vector<std::string>& argv);
// Whether a program of this name is found in PATH.
bool program_found(const char* name);

// ---- workload sizes -------------------------------------------------------------

// KETRA_FS_BENCH_SMALL set to anything but "" or "0" shrinks the file system
// workloads (for the smoke test): full is the real size, small the reduced one.
std::size_t workload_size(std::size_t full, std::size_t small);
bool small_workloads();

// ---- scratch space --------------------------------------------------------------

// One scratch directory per program run, under $TMPDIR (or /tmp), made on
// first use and removed with everything in it when the program exits.
const std::string& scratch_root();
// A fresh, empty directory below the scratch root.
std::string scratch_subdir(const std::string& name);

// Plain POSIX helpers that do not depend on the library under test; each
// throws std::runtime_error on failure.
void make_dir(const std::string& p);
// root made, and depth directories below it, each named "d" inside the one
// before.
void make_chain(const std::string& root, std::size_t depth);
void write_file(const std::string& p, std::size_t size, char fill = 'x');
// Removes p and everything below it (descriptor based); a missing p is fine.
void remove_tree(const std::string& p);
// Creates n empty files named prefix + six-digit number in dir.
void make_files(const std::string& dir, std::size_t n, const char* prefix = "f",
                std::size_t size = 0);
std::string numbered(const char* prefix, std::size_t i);

} // namespace bench_support

#endif // KETRA_FS_BENCH_SUPPORT_HPP
