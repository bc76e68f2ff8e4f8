// Copying a source-like tree of 20 000 files: ketra::filesystem's copy_tree
// into a new directory against `cp -a` (as a process) and the standard
// library's copy(recursive | copy_symlinks); the same tree onto an identical
// target with tree_existing::update against a bare walk of both trees that
// compares each file's size and modification time (and `rsync -a` where it
// is installed); and canonical() of a six-element path against realpath(3).

#include "bench_support.hpp"

#include "filesystem/compound_operations.hpp"
#include "filesystem/operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace kfs = ketra::filesystem;
namespace sfs = std::filesystem;

namespace {

using bench_support::dir_closer;
using bench_support::fail;
using bench_support::workload_size;

// 50 directories of 20 directories, each holding files_per_dir() files of
// 100 bytes to 16 KiB and one symbolic link.
constexpr std::size_t top_dirs = 50;
constexpr std::size_t sub_dirs = 20;

// Also fixes the number of regular files that copy_update() expects its bare walk to match, so
// source_tree() and tree_files() must both take it from here.
std::size_t files_per_dir() {
    return workload_size(20, 2);
}

// Regular files only: 50 * 20 * 20 = 20 000 with 20 files per directory. The 1000 symbolic links
// are left out and have to be added where they count.
std::size_t tree_files() {
    return top_dirs * sub_dirs * files_per_dir();
}

// Built on the first call and shared by the copy and update benchmarks, which only read it.
// Changing it after copy_update() has made its target would break that function's check for
// identical trees.
const std::string& source_tree() {
    static const std::string root = [] {
        const std::string top = bench_support::scratch_subdir("tree_copy_src");
        std::size_t n = 0;
        for (std::size_t a = 0; a < top_dirs; ++a) {
            const std::string da = top + "/" + bench_support::numbered("lib", a);
            bench_support::make_dir(da);
            for (std::size_t b = 0; b < sub_dirs; ++b) {
                const std::string db = da + "/" + bench_support::numbered("mod", b);
                bench_support::make_dir(db);
                // n runs on across directories, so sizes vary over the whole tree and are the same
                // in every run. The remainder is at most 16283, which bounds a size to 100..16383:
                // n = 0 gives 100, n = 1 gives 8019, n = 3 gives 23757 - 16284 + 100 = 7573.
                for (std::size_t f = 0; f < files_per_dir(); ++f, ++n)
                    bench_support::write_file(db + "/" + bench_support::numbered("src", f) + ".cpp",
                                              100 + (n * 7919) % 16284);
                // The target is relative, so the link in a copied tree leads to the copied file
                // beside it and not back into the source.
                if (::symlink("src000000.cpp", (db + "/main.cpp").c_str()) != 0)
                    fail("symlink " + db);
            }
        }
        ::sync();
        return top;
    }();
    return root;
}

// copy_new() and copy_update() each name only some of these and send the rest to their default
// branch: cp in the first, rsync in the second. A new value needs its own case, or it silently
// measures one of those programs.
enum class contender { ketra, std_fs, cp, bare, rsync };

// A spot check on the link in the last directory, numbers 49 and 19, instead of a walk over the
// whole copy. lstat is essential: stat would follow the link and could not tell a kept link from a
// file copied in its place.
void check_copy(benchmark::State& state, const std::string& dst) {
    struct stat st;
    const std::string probe = dst + "/" + bench_support::numbered("lib", top_dirs - 1) + "/" +
                              bench_support::numbered("mod", sub_dirs - 1) + "/main.cpp";
    if (::lstat(probe.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        state.SkipWithError("the copy is incomplete");
}

// A copy into a new directory, timed alone; the target is removed outside
// the timed region.
void copy_new(benchmark::State& state, contender who) {
    const std::string& src = source_tree();
    const std::string dst = bench_support::scratch_root() + "/tree_copy_new";
    bench_support::heap_peak peak;
    for (auto _ : state) {
        // The target must be gone before each copy, since `cp -a` would otherwise place the tree
        // inside the existing directory. The sync after it writes out what the removal and the
        // previous copy left pending, so that it does not burden the timed copy.
        bench_support::remove_tree(dst);
        ::sync();
        peak.start();
        bench_support::time_once(state, [&] {
            switch (who) {
            case contender::ketra:
                kfs::copy_tree(kfs::path(src, kfs::native), kfs::path(dst, kfs::native));
                break;
            case contender::std_fs:
                sfs::copy(src, dst,
                          sfs::copy_options::recursive | sfs::copy_options::copy_symlinks);
                break;
            default:
                // Starting the process is part of the measured time.
                bench_support::run_program({"cp", "-a", src, dst});
                break;
            }
        });
        peak.stop();
        check_copy(state, dst);
    }
    // cp does its work in another process, so a heap peak taken in this one would say nothing
    // about it.
    if (who == contender::ketra)
        peak.report(state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tree_files()));
}

// The bare walk of an update: both trees side by side, every source entry's
// status against the target's, size and modification time compared.
std::size_t bare_compare(int sdir, int tdir) {
    // fdopendir takes over the descriptor it is given and closing the stream closes it, so the
    // stream gets a duplicate and sdir stays usable for fstatat and openat. The duplicate shares
    // its read position with sdir, so the caller must pass a freshly opened directory.
    const int sfd = ::dup(sdir);
    const std::unique_ptr<DIR, dir_closer> stream(::fdopendir(sfd));
    if (!stream)
        fail("fdopendir");
    std::size_t same = 0;
    while (const dirent* e = ::readdir(stream.get())) {
        // Skips "." and "..", without which the recursion would not end. Other names with a
        // leading dot are skipped too; source_tree() makes none.
        if (e->d_name[0] == '.')
            continue;
        struct stat a, b;
        // Links are not followed, so a symbolic link is compared by its own size and time. A name
        // the target lacks goes to fail() and is not merely counted as different.
        if (::fstatat(sdir, e->d_name, &a, AT_SYMLINK_NOFOLLOW) != 0 ||
            ::fstatat(tdir, e->d_name, &b, AT_SYMLINK_NOFOLLOW) != 0)
            fail("fstatat", e->d_name);
        // Directories are descended into but add nothing themselves; the result counts only
        // matching files and links.
        if (S_ISDIR(a.st_mode)) {
            const int s2 =
                ::openat(sdir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int t2 =
                ::openat(tdir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (s2 < 0 || t2 < 0)
                fail("openat", e->d_name);
            same += bare_compare(s2, t2);
            ::close(s2);
            ::close(t2);
        } else if (a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
                   a.st_mtim.tv_nsec == b.st_mtim.tv_nsec) {
            ++same;
        }
    }
    return same;
}

void copy_update(benchmark::State& state, contender who) {
    const std::string& src = source_tree();
    const std::string dst = bench_support::scratch_root() + "/tree_copy_update";
    // The library may call a benchmark function several times, and three contenders share this
    // target. The flag lets the first call make the copy, outside the timed region, and the others
    // reuse it, which works because an update of identical trees should change nothing.
    static bool made = false;
    if (!made) {
        bench_support::remove_tree(dst);
        kfs::copy_tree(kfs::path(src, kfs::native), kfs::path(dst, kfs::native));
        ::sync();
        made = true;
    }
    kfs::copy_tree_options update;
    update.existing = kfs::tree_existing::update;
    bench_support::heap_peak peak;
    for (auto _ : state) {
        peak.start();
        bench_support::time_once(state, [&] {
            switch (who) {
            case contender::ketra: {
                const kfs::copy_tree_summary done = kfs::copy_tree(
                    kfs::path(src, kfs::native), kfs::path(dst, kfs::native), update);
                // Guards the premise of the row: a single copied file would mean that more than
                // the comparison was timed.
                if (done.files != 0)
                    state.SkipWithError("the update copied files onto an identical target");
                break;
            }
            case contender::bare: {
                const int s = ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                const int t = ::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                const std::size_t same = bare_compare(s, t);
                ::close(s);
                ::close(t);
                // Every file and the one link per lowest directory must match: 20 000 + 50 * 20 =
                // 21 000 with 20 files per directory. This holds only if copy_tree kept
                // modification times to the nanosecond, for links too.
                if (same != tree_files() + top_dirs * sub_dirs)
                    state.SkipWithError("the trees differ");
                break;
            }
            default:
                // The slash after src makes rsync copy the directory's contents; without it the
                // tree would land one level deeper, inside dst.
                bench_support::run_program({"rsync", "-a", src + "/", dst + "/"});
                break;
            }
        });
        peak.stop();
    }
    if (who == contender::ketra)
        peak.report(state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tree_files()));
}

// A six-element relative path, resolved from the directory that holds it.
const std::string& canonical_base() {
    // p grows by one element per turn, and each level is created before the next one needs it. The
    // result is top, not p, because six_elements starts below it.
    static const std::string base = [] {
        const std::string top = bench_support::scratch_subdir("canonical");
        std::string p = top;
        for (const char* n : {"src", "lib", "module", "sub", "impl"}) {
            p += "/";
            p += n;
            bench_support::make_dir(p);
        }
        bench_support::write_file(p + "/file_name.cpp", 10);
        return top;
    }();
    return base;
}

const char* const six_elements = "src/lib/module/sub/impl/file_name.cpp";

// Runs the loop in canonical_base(), returning to the old working
// directory after it.
template <class Op> void in_canonical_base(benchmark::State& state, Op op) {
    // The old directory is read before canonical_base() is entered, as it could not be recovered
    // later. The working directory belongs to the whole process, so relative paths used elsewhere
    // depend on its being restored.
    const sfs::path old = sfs::current_path();
    sfs::current_path(canonical_base());
    {
        // The inner block ends the counters' life before the working directory is changed back.
        bench_support::op_counters counters(state);
        for (auto _ : state)
            op();
    }
    sfs::current_path(old);
}

void canonical_ketra(benchmark::State& state) {
    // Built once outside the loop, so only the resolving is repeated.
    const kfs::path p(six_elements);
    in_canonical_base(state, [&] { benchmark::DoNotOptimize(kfs::canonical(p)); });
}

void canonical_bare(benchmark::State& state) {
    in_canonical_base(state, [&] {
        // With a null buffer realpath allocates the result, which the caller must free; the
        // allocation and its release are thus part of this row.
        char* const got = ::realpath(six_elements, nullptr);
        benchmark::DoNotOptimize(got);
        std::free(got);
    });
}

void tree_copy_new_ketra(benchmark::State& state) {
    copy_new(state, contender::ketra);
}
void tree_copy_new_std(benchmark::State& state) {
    copy_new(state, contender::std_fs);
}
void tree_copy_new_cp(benchmark::State& state) {
    copy_new(state, contender::cp);
}
void tree_copy_update_ketra(benchmark::State& state) {
    copy_update(state, contender::ketra);
}
void tree_copy_update_bare(benchmark::State& state) {
    copy_update(state, contender::bare);
}
void tree_copy_update_rsync(benchmark::State& state) {
    copy_update(state, contender::rsync);
}

// rsync is a reference only, measured where it is installed.
const bool rsync_registered = [] {
    // The lambda runs while the program's statics are initialised, and the bool exists only to
    // trigger it. BENCHMARK cannot depend on a condition, so this row is registered by a call.
    if (bench_support::program_found("rsync"))
        benchmark::RegisterBenchmark("tree_copy_update/rsync", tree_copy_update_rsync)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace

// UseManualTime makes the row show the time set for each iteration. The loop's own duration would
// also include removing the old target, the sync and check_copy().
BENCHMARK(tree_copy_new_ketra)
    ->Name("tree_copy_new/ketra")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(tree_copy_new_std)
    ->Name("tree_copy_new/std")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(tree_copy_new_cp)
    ->Name("tree_copy_new/cp")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(tree_copy_update_ketra)
    ->Name("tree_copy_update/ketra")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(tree_copy_update_bare)
    ->Name("tree_copy_update/bare")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The canonical rows keep the library's own timing, since their loops hold nothing but the
// measured call.
BENCHMARK(canonical_ketra)->Name("canonical/ketra");
BENCHMARK(canonical_bare)->Name("canonical/bare");
