// Walking a tree and acting on each entry by its kind: ketra::filesystem's
// recursive_directory_iterator against the standard library's and a bare C
// walk (openat, fdopendir, readdir with the entry type from the read, the
// full path kept in one reused buffer), asking each entry's type only, or
// its whole status (the bare walk with one fstatat per entry).

#include "bench_support.hpp"

#include "filesystem/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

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
};

void finish(benchmark::State& state, const tally& t) {
    benchmark::DoNotOptimize(t.bytes);
    if (t.total() != walk_entries() || t.links != fan_out * fan_out)
        state.SkipWithError("the walk did not see the whole tree");
}

void report(benchmark::State& state, const bench_support::heap_peak& peak) {
    peak.report(state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * walk_entries()));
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
        if (e->d_name[0] == '.' &&
            (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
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
        } else if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                fail("fstatat " + full);
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        t.add(type == DT_REG, type == DT_DIR, type == DT_LNK);
        if (type == DT_DIR) {
            const int sub =
                ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0)
                fail("openat " + full);
            bare_walk_at(sub, full, with_stat, t);
        }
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
