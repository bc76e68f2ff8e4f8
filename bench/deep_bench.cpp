// A chain of 20 000 nested directories: walked by type with
// ketra::filesystem's recursive_directory_iterator against find and bfs run
// as processes, and removed with remove_all against rm -rf. The walk reports
// its peak heap growth and the most descriptors it held (counted in
// /proc/self/fd every 1 000 levels and at the bottom); the processes report
// their peak resident size.

#include "bench_support.hpp"

#include "filesystem/operations.hpp"
#include "filesystem/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kfs = ketra::filesystem;

namespace {

using bench_support::fail;
using bench_support::time_once;

std::size_t deep_depth() {
    return bench_support::workload_size(20000, 100);
}

// The chain of depth directories below root, on storage before it is timed.
void make_deep_chain(const std::string& root, std::size_t depth) {
    bench_support::make_chain(root, depth);
    ::sync();
}

// The chain walked, made on first use. It is removed when the program ends,
// before the scratch directory (made before it) is: the scratch clean-up
// keeps a descriptor per level, more than the limit allows here.
struct deep_chain {
    std::string root;
    deep_chain() : root(bench_support::scratch_subdir("deep") + "/chain") {
        make_deep_chain(root, deep_depth());
    }
    ~deep_chain() {
        try {
            kfs::remove_all(kfs::path(root, kfs::native));
        } catch (const kfs::filesystem_error&) {
            // The scratch directory's clean-up reports what is left.
        }
    }
};

const std::string& deep_tree() {
    static const deep_chain chain;
    return chain.root;
}

int open_fds() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        n += e->d_name[0] != '.';
    ::closedir(d);
    return n - 1;
}

// Whether program is found on the search path.
bool installed(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(at, end - at) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// Runs argv with its output thrown away; returns its peak resident size in
// KiB, throwing when it fails.
long run_process(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot run " + args[0]);
    int status = 0;
    struct rusage usage;
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
    return usage.ru_maxrss;
}

void deep_walk_ketra(benchmark::State& state) {
    const kfs::path root(deep_tree(), kfs::native);
    const std::size_t depth = deep_depth();
    bench_support::heap_peak peak;
    int most_fds = 0;
    for (auto _ : state) {
        const int base = open_fds();
        std::size_t dirs = 0;
        peak.start();
        time_once(state, [&] {
            for (const kfs::directory_entry& e : kfs::recursive_directory_iterator(root)) {
                if (e.type() == kfs::file_type::directory)
                    ++dirs;
                if (dirs % 1000 == 0 || dirs == depth) {
                    const int held = open_fds() - base;
                    if (held > most_fds)
                        most_fds = held;
                }
            }
        });
        peak.stop();
        if (dirs != depth)
            state.SkipWithError("the walk did not see the whole chain");
    }
    peak.report(state);
    state.counters["peak_fds"] = most_fds;
}

void deep_walk_process(benchmark::State& state, const char* program) {
    const std::string& root = deep_tree();
    long rss = 0;
    for (auto _ : state)
        time_once(state, [&] { rss = run_process({program, root, "-type", "d"}); });
    state.counters["peak_rss_kib"] = static_cast<double>(rss);
}

void deep_remove(benchmark::State& state, bool ketra) {
    const std::string root = bench_support::scratch_root() + "/deep_remove";
    bench_support::heap_peak peak;
    long rss = 0;
    for (auto _ : state) {
        bench_support::remove_tree(root);
        make_deep_chain(root, deep_depth());
        std::uintmax_t removed = deep_depth() + 1;
        peak.start();
        time_once(state, [&] {
            if (ketra)
                removed = kfs::remove_all(kfs::path(root, kfs::native));
            else
                rss = run_process({"rm", "-rf", root});
        });
        peak.stop();
        if (removed != deep_depth() + 1 || ::access(root.c_str(), F_OK) == 0)
            state.SkipWithError("the chain was not removed completely");
    }
    if (ketra)
        peak.report(state);
    else
        state.counters["peak_rss_kib"] = static_cast<double>(rss);
}

void register_deep() {
    auto manual = [](benchmark::internal::Benchmark* b) {
        b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    };
    manual(benchmark::RegisterBenchmark("deep_walk/ketra", deep_walk_ketra));
    for (const char* program : {"find", "bfs"})
        if (installed(program))
            manual(benchmark::RegisterBenchmark((std::string("deep_walk/") + program).c_str(),
                                                deep_walk_process, program));
    manual(benchmark::RegisterBenchmark("deep_remove/ketra", deep_remove, true));
    manual(benchmark::RegisterBenchmark("deep_remove/rm", deep_remove, false));
}

[[maybe_unused]] const bool registered = (register_deep(), true);

} // namespace
