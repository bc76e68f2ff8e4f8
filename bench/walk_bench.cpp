// Walking a tree and acting on each entry by its kind: ketra::filesystem's
// recursive_directory_iterator against the standard library's and a bare C
// walk (openat, fdopendir, readdir with the entry type from the read, the
// full path kept in one reused buffer), asking each entry's type only, or
// its whole status (the bare walk with one fstatat per entry). The parallel
// walk against the serial bare walk, a bare parallel walk (one thread per
// core from the start, the same calls, a shared stack of open directories)
// and the parallel finder `fdfind -uu` as a process; and on small trees
// against the serial walker, where starting threads would only cost.

#include "bench_support.hpp"

#include "filesystem/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kfs = ketra::filesystem;
namespace sfs = std::filesystem;

namespace {

using bench_support::dir_closer;
using bench_support::fail;
using bench_support::fd_owner;
using bench_support::workload_size;

// 20 directories of 20 directories each (420 in all); the 400 below hold
// files_per_dir files and one symbolic link each.
constexpr std::size_t fan_out = 20;

std::size_t files_per_dir() {
    return workload_size(250, 5);
}

std::size_t walk_entries() {
    return fan_out + fan_out * fan_out * (1 + files_per_dir() + 1);
}

const std::string& walk_tree() {
    static const std::string root = [] {
        const std::string top = bench_support::scratch_subdir("walk");
        for (std::size_t a = 0; a < fan_out; ++a) {
            const std::string da = top + "/" + bench_support::numbered("a", a);
            bench_support::make_dir(da);
            for (std::size_t b = 0; b < fan_out; ++b) {
                const std::string db = da + "/" + bench_support::numbered("b", b);
                bench_support::make_dir(db);
                bench_support::make_files(db, files_per_dir(), "file_");
                if (::symlink("file_000000", (db + "/link").c_str()) != 0)
                    fail("symlink " + db);
            }
        }
        ::sync();
        return top;
    }();
    return root;
}

// What every contender counts: entries by kind, and the bytes of their paths
// and (with status) of their files, so that nothing is optimised away.
struct tally {
    std::size_t files = 0, dirs = 0, links = 0, other = 0;
    std::uint64_t bytes = 0;

    void add(bool reg, bool dir, bool link) {
        if (reg)
            ++files;
        else if (dir)
            ++dirs;
        else if (link)
            ++links;
        else
            ++other;
    }
    std::size_t total() const { return files + dirs + links + other; }
    tally& operator+=(const tally& o) {
        files += o.files;
        dirs += o.dirs;
        links += o.links;
        other += o.other;
        bytes += o.bytes;
        return *this;
    }
};

void finish(benchmark::State& state, const tally& t, std::size_t entries = walk_entries(),
            std::size_t links = fan_out * fan_out) {
    benchmark::DoNotOptimize(t.bytes);
    if (t.total() != entries || t.links != links)
        state.SkipWithError("the walk did not see the whole tree");
}

void report(benchmark::State& state, const bench_support::heap_peak& peak) {
    peak.report(state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * walk_entries()));
}

// Whether a directory record is "." or "..".
bool dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The bare walks' type of the record e of the directory open as fd (whose
// path full names): from the read, or from fstatat where the read does not
// tell it.
unsigned char bare_type(int fd, const dirent& e, const std::string& full) {
    if (e.d_type != DT_UNKNOWN)
        return e.d_type;
    struct stat st;
    if (::fstatat(fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        fail("fstatat " + full);
    return S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
}

// The bare walks' open of the subdirectory e of the directory open as fd.
int bare_open(int fd, const dirent& e, const std::string& full) {
    const int sub = ::openat(fd, e.d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0)
        fail("openat " + full);
    return sub;
}

// The bare walk of dir, open as dfd; full holds dir's path and is reused
// for every entry below it.
void bare_walk_at(int dfd, std::string& full, bool with_stat, tally& t) {
    const std::unique_ptr<DIR, dir_closer> stream(::fdopendir(dfd));
    if (!stream) {
        ::close(dfd);
        fail("fdopendir " + full);
    }
    const int fd = ::dirfd(stream.get());
    const std::size_t base = full.size() + 1;
    full.push_back('/');
    while (const dirent* e = ::readdir(stream.get())) {
        if (dot_or_dot_dot(e->d_name))
            continue;
        full.resize(base);
        full.append(e->d_name);
        t.bytes += full.size();
        unsigned char type = e->d_type;
        if (with_stat) {
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, 0) != 0)
                fail("fstatat " + full);
            t.bytes += static_cast<std::uint64_t>(st.st_size);
        } else {
            type = bare_type(fd, *e, full);
        }
        t.add(type == DT_REG, type == DT_DIR, type == DT_LNK);
        if (type == DT_DIR)
            bare_walk_at(bare_open(fd, *e, full), full, with_stat, t);
    }
    full.resize(base - 1);
}

void bare_walk(benchmark::State& state, bool with_stat) {
    const std::string& root = walk_tree();
    bench_support::heap_peak peak;
    std::string full;
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        peak.start();
        tally t;
        full = root;
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            fail("open " + root);
        bare_walk_at(fd, full, with_stat, t);
        peak.stop();
        finish(state, t);
    }
    report(state, peak);
}

void ketra_walk(benchmark::State& state, bool with_status) {
    const kfs::path root(walk_tree(), kfs::native);
    bench_support::heap_peak peak;
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        peak.start();
        tally t;
        for (const kfs::directory_entry& e : kfs::recursive_directory_iterator(root)) {
            t.bytes += e.path().string().size();
            const kfs::file_type type = e.type();
            if (with_status)
                t.bytes += static_cast<std::uint64_t>(e.status().size());
            t.add(type == kfs::file_type::regular, type == kfs::file_type::directory,
                  type == kfs::file_type::symlink);
        }
        peak.stop();
        finish(state, t);
    }
    report(state, peak);
}

// The same walk through the non-throwing forms: increment(err) and the
// entry's questions with err, as a walk that expects failures is written.
void ketra_walk_err(benchmark::State& state, bool with_status) {
    const kfs::path root(walk_tree(), kfs::native);
    bench_support::heap_peak peak;
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        peak.start();
        tally t;
        kfs::error err;
        for (kfs::recursive_directory_iterator it(root, err), end; it != end; it.increment(err)) {
            if (err) {
                state.SkipWithError(err.what());
                break;
            }
            const kfs::directory_entry& e = *it;
            t.bytes += e.path().string().size();
            kfs::error asked;
            const kfs::file_type type = e.type(asked);
            if (with_status)
                t.bytes += static_cast<std::uint64_t>(e.status(asked).size());
            if (asked) {
                state.SkipWithError(asked.what());
                break;
            }
            t.add(type == kfs::file_type::regular, type == kfs::file_type::directory,
                  type == kfs::file_type::symlink);
        }
        peak.stop();
        if (err)
            state.SkipWithError(err.what());
        finish(state, t);
    }
    report(state, peak);
}

void std_walk(benchmark::State& state) {
    const sfs::path root(walk_tree());
    bench_support::heap_peak peak;
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        peak.start();
        tally t;
        for (const sfs::directory_entry& e : sfs::recursive_directory_iterator(root)) {
            t.bytes += e.path().native().size();
            // The type from the directory read, links not followed.
            const bool link = e.is_symlink();
            const bool dir = !link && e.is_directory();
            t.add(!link && !dir && e.is_regular_file(), dir, link);
        }
        peak.stop();
        finish(state, t);
    }
    report(state, peak);
}

void walk_type_ketra(benchmark::State& state) {
    ketra_walk(state, false);
}
void walk_type_std(benchmark::State& state) {
    std_walk(state);
}
void walk_type_bare(benchmark::State& state) {
    bare_walk(state, false);
}
void walk_status_ketra(benchmark::State& state) {
    ketra_walk(state, true);
}
void walk_status_bare(benchmark::State& state) {
    bare_walk(state, true);
}
void walk_type_err_ketra(benchmark::State& state) {
    ketra_walk_err(state, false);
}
void walk_status_err_ketra(benchmark::State& state) {
    ketra_walk_err(state, true);
}

// ---- the parallel walk ---------------------------------------------------------------

// Small trees, where threads cannot pay for themselves: a directory of 3
// files, and 20 directories of 32 files (660 entries).
const std::string& small_tree(std::size_t dirs, std::size_t files) {
    static std::string trees[2];
    std::string& root = trees[dirs == 0 ? 0 : 1];
    if (root.empty()) {
        root = bench_support::scratch_subdir(dirs == 0 ? "walk3" : "walk660");
        if (dirs == 0)
            bench_support::make_files(root, files, "file_");
        for (std::size_t a = 0; a < dirs; ++a) {
            const std::string d = root + "/" + bench_support::numbered("d", a);
            bench_support::make_dir(d);
            bench_support::make_files(d, files, "file_");
        }
    }
    return root;
}

// Tallies of the threads of one parallel walk, each on a cache line of its
// own: a thread takes the next slot when it first counts in a walk.
struct alignas(64) tally_slot {
    tally t;
    std::atomic<unsigned> generation{0};
};

class thread_tallies {
public:
    void start() {
        ++m_generation;
        m_used = 0;
        for (tally_slot& s : m_slots)
            s.t = tally();
    }
    tally& mine() {
        thread_local tally_slot* slot = nullptr;
        thread_local unsigned generation = 0;
        if (slot == nullptr || generation != m_generation) {
            slot = &m_slots[m_used.fetch_add(1) % slots];
            generation = m_generation;
        }
        return slot->t;
    }
    tally sum() const {
        tally all;
        for (const tally_slot& s : m_slots)
            all += s.t;
        return all;
    }

private:
    static constexpr std::size_t slots = 64;
    tally_slot m_slots[slots];
    std::atomic<unsigned> m_used{0};
    unsigned m_generation = 0;
};

void ketra_parallel(benchmark::State& state, const std::string& tree, std::size_t entries,
                    std::size_t links, bool with_status) {
    const kfs::path root(tree, kfs::native);
    static thread_tallies tallies;
    bench_support::heap_peak peak;
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        peak.start();
        tallies.start();
        kfs::walk_parallel(root, {}, [&](const kfs::directory_entry& e) {
            tally& t = tallies.mine();
            t.bytes += e.path().string().size();
            const kfs::file_type type = e.type();
            if (with_status)
                t.bytes += static_cast<std::uint64_t>(e.status().size());
            t.add(type == kfs::file_type::regular, type == kfs::file_type::directory,
                  type == kfs::file_type::symlink);
            return kfs::walk_action::go_on;
        });
        peak.stop();
        finish(state, tallies.sum(), entries, links);
    }
    peak.report(state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
}

void ketra_serial(benchmark::State& state, const std::string& tree, std::size_t entries) {
    const kfs::path root(tree, kfs::native);
    for (auto _ : state) {
        tally t;
        for (const kfs::directory_entry& e : kfs::recursive_directory_iterator(root)) {
            t.bytes += e.path().string().size();
            const kfs::file_type type = e.type();
            t.add(type == kfs::file_type::regular, type == kfs::file_type::directory,
                  type == kfs::file_type::symlink);
        }
        finish(state, t, entries, 0);
    }
}

// The bare parallel walk: one thread per core from the start, each taking
// the newest open directory from one shared stack, reading it with readdir
// and pushing every subdirectory it opens (openat) with its path.
class bare_parallel_walk {
public:
    explicit bare_parallel_walk(unsigned threads) : m_threads(threads) {}

    tally run(const std::string& root) {
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            fail("open " + root);
        m_stack.push_back({fd, root});
        m_busy = 0;
        std::vector<tally> tallies(m_threads);
        std::vector<std::thread> threads;
        for (unsigned i = 1; i < m_threads; ++i)
            threads.emplace_back([this, &tallies, i] { work(tallies[i]); });
        work(tallies[0]);
        for (std::thread& t : threads)
            t.join();
        tally all;
        for (const tally& t : tallies)
            all += t;
        return all;
    }

private:
    struct item {
        int fd;
        std::string path;
    };

    void work(tally& t) {
        std::string full;
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_stack.empty() || m_busy == 0; });
            if (m_stack.empty())
                break;
            item it = std::move(m_stack.back());
            m_stack.pop_back();
            ++m_busy;
            lock.unlock();
            read(it, full, t);
            lock.lock();
            if (--m_busy == 0 && m_stack.empty())
                m_wake.notify_all();
        }
    }

    void read(item& it, std::string& full, tally& t) {
        const std::unique_ptr<DIR, dir_closer> stream(::fdopendir(it.fd));
        if (!stream) {
            ::close(it.fd);
            fail("fdopendir " + it.path);
        }
        const int fd = ::dirfd(stream.get());
        full = it.path;
        const std::size_t base = full.size() + 1;
        full.push_back('/');
        while (const dirent* e = ::readdir(stream.get())) {
            if (dot_or_dot_dot(e->d_name))
                continue;
            full.resize(base);
            full.append(e->d_name);
            t.bytes += full.size();
            const unsigned char type = bare_type(fd, *e, full);
            t.add(type == DT_REG, type == DT_DIR, type == DT_LNK);
            if (type == DT_DIR) {
                const int sub = bare_open(fd, *e, full);
                std::lock_guard<std::mutex> guard(m_lock);
                m_stack.push_back({sub, full});
                m_wake.notify_one();
            }
        }
    }

    const unsigned m_threads;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<item> m_stack;
    unsigned m_busy = 0;
};

unsigned cores() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs `fdfind -uu . dir` with its output thrown away; false when the
// program is not installed (the exit status 127 of a failed spawn).
bool run_fdfind(const std::string& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string arg_dir = dir;
    char* const argv[] = {const_cast<char*>("fdfind"), const_cast<char*>("-uu"),
                          const_cast<char*>("."), const_cast<char*>(arg_dir.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "fdfind", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void walk_par_type_ketra(benchmark::State& state) {
    ketra_parallel(state, walk_tree(), walk_entries(), fan_out * fan_out, false);
}
void walk_par_type_bare_par(benchmark::State& state) {
    const std::string& root = walk_tree();
    bare_parallel_walk walk(cores());
    for (auto _ : state)
        finish(state, walk.run(root));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * walk_entries()));
}
void walk_par_type_fd(benchmark::State& state) {
    const std::string& root = walk_tree();
    for (auto _ : state)
        if (!run_fdfind(root)) {
            state.SkipWithError("fdfind is not installed (Debian's fd-find) or failed");
            break;
        }
}
void walk_par_status_ketra(benchmark::State& state) {
    ketra_parallel(state, walk_tree(), walk_entries(), fan_out * fan_out, true);
}
void walk_par_3_ketra(benchmark::State& state) {
    ketra_parallel(state, small_tree(0, 3), 3, 0, false);
}
void walk_par_3_serial(benchmark::State& state) {
    ketra_serial(state, small_tree(0, 3), 3);
}
void walk_par_660_ketra(benchmark::State& state) {
    ketra_parallel(state, small_tree(20, 32), 660, 0, false);
}
void walk_par_660_serial(benchmark::State& state) {
    ketra_serial(state, small_tree(20, 32), 660);
}

// The parallel rows: their times are the caller's wall-clock times.
const bool parallel_rows_registered = [] {
    const struct {
        const char* name;
        void (*run)(benchmark::State&);
        benchmark::TimeUnit unit;
    } rows[] = {
        {"walk_par_type/ketra", walk_par_type_ketra, benchmark::kMillisecond},
        {"walk_par_type/bare", walk_type_bare, benchmark::kMillisecond},
        {"walk_par_type/bare_par", walk_par_type_bare_par, benchmark::kMillisecond},
        {"walk_par_type/fd", walk_par_type_fd, benchmark::kMillisecond},
        {"walk_par_status/ketra", walk_par_status_ketra, benchmark::kMillisecond},
        {"walk_par_status/bare", walk_status_bare, benchmark::kMillisecond},
        {"walk_par_3/ketra", walk_par_3_ketra, benchmark::kMicrosecond},
        {"walk_par_3/serial", walk_par_3_serial, benchmark::kMicrosecond},
        {"walk_par_660/ketra", walk_par_660_ketra, benchmark::kMicrosecond},
        {"walk_par_660/serial", walk_par_660_serial, benchmark::kMicrosecond},
    };
    for (const auto& row : rows)
        benchmark::RegisterBenchmark(row.name, row.run)->Unit(row.unit)->UseRealTime();
    return true;
}();

} // namespace

BENCHMARK(walk_type_ketra)->Name("walk_type/ketra")->Unit(benchmark::kMillisecond);
BENCHMARK(walk_type_std)->Name("walk_type/std")->Unit(benchmark::kMillisecond);
BENCHMARK(walk_type_bare)->Name("walk_type/bare")->Unit(benchmark::kMillisecond);
BENCHMARK(walk_status_ketra)->Name("walk_status/ketra")->Unit(benchmark::kMillisecond);
BENCHMARK(walk_status_bare)->Name("walk_status/bare")->Unit(benchmark::kMillisecond);
BENCHMARK(walk_type_err_ketra)->Name("walk_type_err/ketra")->Unit(benchmark::kMillisecond);
BENCHMARK(walk_type_bare)->Name("walk_type_err/bare")->Unit(benchmark::kMillisecond);
BENCHMARK(walk_status_err_ketra)->Name("walk_status_err/ketra")->Unit(benchmark::kMillisecond);
BENCHMARK(walk_status_bare)->Name("walk_status_err/bare")->Unit(benchmark::kMillisecond);
