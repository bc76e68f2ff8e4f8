// Directory iteration, recursive removal, file copying and atomic writes:
// ketra::filesystem against std::filesystem, bare loops of the same system
// calls, and (for removal) the rm program. Trees and targets are made and removed outside
// the timed region; each timed operation is measured on its own.

#include "bench_support.hpp"

#include "filesystem/operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kfs = ketra::filesystem;
namespace sfs = std::filesystem;

namespace {

using bench_support::dir_closer;
using bench_support::fail;
using bench_support::fd_owner;
using bench_support::time_once;
using bench_support::workload_size;

// ---- directory iteration ------------------------------------------------------------

std::size_t dir_entries() {
    return workload_size(100000, 1000);
}

const std::string& big_dir() {
    // Made on first use and kept for the whole run. The benchmarks call this before their loops,
    // so creating the files is not timed.
    static const std::string dir = [] {
        const std::string d = bench_support::scratch_subdir("dir_iterate");
        bench_support::make_files(d, dir_entries(), "entry_");
        return d;
    }();
    return dir;
}

// Called on every iteration, so a contender that returns too few or too many entries is marked as
// an error instead of showing a misleading time.
void check_count(benchmark::State& state, std::size_t got, std::size_t want) {
    if (got != want)
        state.SkipWithError("wrong number of entries");
}

void dir_iterate_ketra(benchmark::State& state) {
    const kfs::path dir(big_dir(), kfs::native);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        std::size_t count = 0;
        std::size_t bytes = 0;
        // The directory is opened anew in each iteration, so opening it is part of the measured
        // time. The lengths are summed and handed to DoNotOptimize so that the compiler cannot
        // drop the work on the names.
        for (kfs::directory_iterator it(dir), end; it != end; ++it) {
            bytes += it->string().size();
            ++count;
        }
        benchmark::DoNotOptimize(bytes);
        check_count(state, count, dir_entries());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * dir_entries()));
}

void dir_iterate_std(benchmark::State& state) {
    const sfs::path dir(big_dir());
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        std::size_t count = 0;
        std::size_t bytes = 0;
        for (const sfs::directory_entry& e : sfs::directory_iterator(dir)) {
            bytes += e.path().native().size();
            ++count;
        }
        benchmark::DoNotOptimize(bytes);
        check_count(state, count, dir_entries());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * dir_entries()));
}

// readdir, building "dir/name" for each entry in one reused string.
void dir_iterate_bare(benchmark::State& state) {
    const std::string& dir = big_dir();
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        std::size_t count = 0;
        std::size_t bytes = 0;
        const std::unique_ptr<DIR, dir_closer> stream(::opendir(dir.c_str()));
        if (!stream)
            fail("opendir " + dir);
        std::string full = dir + "/";
        const std::size_t prefix = full.size();
        while (const dirent* e = ::readdir(stream.get())) {
            // Skips exactly "." and "..", which readdir reports but dir_entries does not count. A
            // name such as "..." passes, since its third character is not the terminator.
            if (e->d_name[0] == '.' &&
                (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
                continue;
            // Cuts back to "dir/" but keeps the capacity, so the string allocates only when a name
            // needs more room than before. With dir "/t/e", prefix is 5 and "entry_000042" gives a
            // full size of 17.
            full.resize(prefix);
            full.append(e->d_name);
            bytes += full.size();
            ++count;
        }
        benchmark::DoNotOptimize(bytes);
        check_count(state, count, dir_entries());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * dir_entries()));
}

// ---- recursive removal --------------------------------------------------------------

// dirs directories of files empty files each, below a new directory root.
void make_tree(const std::string& root, std::size_t dirs, std::size_t files) {
    bench_support::make_dir(root);
    // Directories are created relative to top and files relative to sub, so the kernel resolves
    // one component per call. sub closes at the end of each round, which keeps at most three
    // descriptors open here whatever the size of the tree.
    fd_owner top{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (top.fd < 0)
        fail("open " + root);
    for (std::size_t d = 0; d < dirs; ++d) {
        const std::string name = bench_support::numbered("d", d);
        if (::mkdirat(top.fd, name.c_str(), 0755) != 0)
            fail("mkdir " + name);
        fd_owner sub{::openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (sub.fd < 0)
            fail("open " + name);
        for (std::size_t f = 0; f < files; ++f) {
            const std::string file = bench_support::numbered("f", f);
            const int fd =
                ::openat(sub.fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                fail("create " + file);
            ::close(fd);
        }
    }
}

// The bare walk: each directory opened relative to its parent's descriptor,
// each entry unlinked relative to its directory's. Returns the entries
// removed, name itself included.
std::uintmax_t bare_remove_at(int dfd, const char* name) {
    const int fd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A file or symbolic link cannot be opened this way; it is unlinked and counts as one
        // entry. Entries of unknown type in the loop below are settled here too. When the unlink
        // fails as well, its errno is the one reported.
        if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(dfd, name, 0) == 0)
            return 1;
        fail(std::string("open ") + name);
    }
    fd_owner owner{fd};
    const std::unique_ptr<DIR, dir_closer> stream(::fdopendir(fd));
    if (!stream)
        fail("fdopendir");
    owner.fd = -1;
    const int sfd = ::dirfd(stream.get());
    // Starts at 1 for this directory, and each recursive call adds its subtree. A directory
    // holding two files and an empty subdirectory gives 1 + 2 + 1 = 4, the way
    // std::filesystem::remove_all counts.
    std::uintmax_t count = 1;
    while (const dirent* e = ::readdir(stream.get())) {
        if (e->d_name[0] == '.' &&
            (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
            continue;
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
            // The stream stays open during the recursion, so one descriptor is held per level:
            // 1001 at the bottom of the full-size chain.
            count += bare_remove_at(sfd, e->d_name);
        } else {
            if (::unlinkat(sfd, e->d_name, 0) != 0)
                fail(std::string("unlink ") + e->d_name);
            ++count;
        }
    }
    if (::unlinkat(dfd, name, AT_REMOVEDIR) != 0)
        fail(std::string("rmdir ") + name);
    return count;
}

void rm_rf(const std::string& p) {
    bench_support::run_program({"rm", "-rf", p});
}

enum class contender { ketra, std_fs, bare, rm };

// Builds a fresh tree, then times its removal alone.
template <class Build>
void remove_all_run(benchmark::State& state, contender who, Build build, std::uintmax_t entries) {
    const std::string root = bench_support::scratch_root() + "/remove_all";
    bench_support::heap_peak peak;
    for (auto _ : state) {
        // A run that stopped part-way may have left a tree behind, and make_tree and make_chain
        // need root not to exist.
        bench_support::remove_tree(root);
        build(root);
        // The build's writes reach the disk before the clock starts, so
        // that the removal does not share the disk with their write-back.
        ::sync();
        // rm returns no count, so the expected value stands in for it and only the access test
        // below checks its work. The other contenders overwrite it with what they counted.
        std::uintmax_t removed = entries;
        peak.start();
        time_once(state, [&] {
            switch (who) {
            case contender::ketra:
                removed = kfs::remove_all(kfs::path(root, kfs::native));
                break;
            case contender::std_fs:
                removed = sfs::remove_all(root);
                break;
            case contender::bare:
                removed = bare_remove_at(AT_FDCWD, root.c_str());
                break;
            case contender::rm:
                rm_rf(root);
                break;
            }
        });
        peak.stop();
        if (removed != entries || ::access(root.c_str(), F_OK) == 0)
            state.SkipWithError("the tree was not removed completely");
    }
    // rm works in a process of its own, whose heap this program's counters do not see.
    if (who != contender::rm)
        peak.report(state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
}

std::size_t tree_dirs() {
    return workload_size(100, 10);
}
std::size_t tree_files() {
    return workload_size(1000, 100);
}
std::size_t chain_depth() {
    return workload_size(1000, 50);
}

void remove_all_tree(benchmark::State& state, contender who) {
    const std::size_t dirs = tree_dirs();
    const std::size_t files = tree_files();
    // The total counts the root, its directories and their files: 1 + 100 + 100 * 1000 = 100101,
    // or 1 + 10 + 10 * 100 = 1011 in a small run. It must agree with what make_tree builds, or
    // each contender that returns a count is reported as incomplete.
    remove_all_run(
        state, who, [&](const std::string& root) { make_tree(root, dirs, files); },
        1 + dirs + dirs * files);
}

void remove_all_chain(benchmark::State& state, contender who) {
    const std::size_t depth = chain_depth();
    remove_all_run(
        state, who, [&](const std::string& root) { bench_support::make_chain(root, depth); },
        1 + depth);
}

// ---- copying ----------------------------------------------------------------------

constexpr std::size_t block = 32768;

// The bare copy: the calls copy_file makes, the kernel copying in a loop
// until a call moves nothing, and a 32768-byte read/write loop through one
// heap buffer where it cannot copy (as copy_file, the buffer is allocated
// first).
void bare_copy(const std::string& from, const std::string& to) {
    const std::unique_ptr<char[]> buf(new char[block]);
    struct stat st;
    if (::stat(from.c_str(), &st) != 0)
        fail("stat " + from);
    fd_owner in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        fail("open " + from);
    // The mask drops the file type bits, so a source mode of 0100644 creates the target with 0644,
    // less the umask. O_EXCL makes an existing target an error, which is why copy_run unlinks the
    // targets first.
    fd_owner out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777)};
    if (out.fd < 0)
        fail("create " + to);
    bool kernel = true;
    // Null offsets make the kernel use and advance both file positions, so each call follows on
    // from the one before. If the whole source is moved in one call, the second returns 0 with
    // first false: kernel becomes true and the read loop below is skipped.
    for (bool first = true;; first = false) {
        const ssize_t moved =
            ::copy_file_range(in.fd, nullptr, out.fd, nullptr, std::size_t(1) << 30, 0);
        if (moved > 0)
            continue;
        // These errors mean that the kernel cannot copy between this pair of files. Both positions
        // stand after any bytes already moved, so the loop below can carry on from there; other
        // errors end the copy.
        if (moved < 0 && errno != ENOSYS && errno != EXDEV && errno != EINVAL &&
            errno != EOPNOTSUPP)
            fail("copy_file_range " + from);
        // A 0 on the very first call is not taken as the end of the file, since some special files
        // report 0 here yet have data to read. The read loop decides: for a file that is really
        // empty, its first read returns 0 as well.
        kernel = moved == 0 && !first;
        break;
    }
    while (!kernel) {
        const ssize_t got = ::read(in.fd, buf.get(), block);
        if (got == 0)
            break;
        if (got < 0)
            fail("read " + from);
        // write may take fewer bytes than asked: of 32768 read, a write of 20000 leaves 12768 for
        // the next round.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::write(out.fd, buf.get() + done, static_cast<std::size_t>(got - done));
            if (put < 0)
                fail("write " + to);
            done += put;
        }
    }
    // Closed by hand because the owners ignore an error from close. Each owner is set to -1 first,
    // so that it cannot close the same number again.
    const int in_fd = in.fd;
    in.fd = -1;
    const int out_fd = out.fd;
    out.fd = -1;
    // The single | evaluates both sides, so the second descriptor is closed even when the first
    // close fails; || would leave it open.
    if ((::close(in_fd) != 0) | (::close(out_fd) != 0))
        fail("close");
}

struct copy_set {
    std::vector<std::string> from;
    std::vector<std::string> to;
};

// The source files, made once (and so left in the page cache), and the
// names of their copies in a directory of their own.
const copy_set& large_copy() {
    static const copy_set set = [] {
        const std::string dir = bench_support::scratch_subdir("copy_large");
        copy_set s;
        s.from.push_back(dir + "/source");
        s.to.push_back(dir + "/target");
        bench_support::write_file(s.from[0], workload_size(std::size_t(1) << 30, 1 << 20));
        // Written back now, so that no writeback of the source runs while
        // copies are timed; the data stays in the page cache.
        ::sync();
        return s;
    }();
    return set;
}

const copy_set& small_copies() {
    static const copy_set set = [] {
        const std::string src = bench_support::scratch_subdir("copy_small_from");
        const std::string dst = bench_support::scratch_subdir("copy_small_to");
        const std::size_t n = workload_size(10000, 100);
        bench_support::make_files(src, n, "f", 4096);
        ::sync();
        copy_set s;
        for (std::size_t i = 0; i < n; ++i) {
            // These names must match the ones make_files built from the same prefix and numbers.
            s.from.push_back(src + "/" + bench_support::numbered("f", i));
            s.to.push_back(dst + "/" + bench_support::numbered("f", i));
        }
        return s;
    }();
    return set;
}

void copy_run(benchmark::State& state, contender who, const copy_set& set) {
    // The paths of both libraries are built before the loop, so the timed region holds the copies
    // without any conversion from strings.
    const std::vector<kfs::path> k_from(set.from.begin(), set.from.end());
    const std::vector<kfs::path> k_to(set.to.begin(), set.to.end());
    const std::vector<sfs::path> s_from(set.from.begin(), set.from.end());
    const std::vector<sfs::path> s_to(set.to.begin(), set.to.end());
    bench_support::heap_peak peak;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        // Each copy has to create its target. Before the first iteration the targets may not exist
        // yet, so ENOENT is accepted.
        for (const std::string& t : set.to)
            if (::unlink(t.c_str()) != 0 && errno != ENOENT)
                fail("unlink " + t);
        // As for the removals: no write-back of earlier work while timed.
        ::sync();
        peak.start();
        time_once(state, [&] {
            for (std::size_t i = 0; i < set.from.size(); ++i) {
                switch (who) {
                case contender::ketra:
                    kfs::copy_file(k_from[i], k_to[i]);
                    break;
                case contender::std_fs:
                    sfs::copy_file(s_from[i], s_to[i]);
                    break;
                default:
                    bare_copy(set.from[i], set.to[i]);
                    break;
                }
            }
        });
        peak.stop();
    }
    // The source sizes are summed once, outside the timing. bytes is the volume of one iteration,
    // 10000 * 4096 = 40960000 for the small files at full size, and is multiplied by the iteration
    // count below.
    for (const std::string& f : set.from) {
        struct stat st;
        if (::stat(f.c_str(), &st) == 0)
            bytes += st.st_size;
    }
    peak.report(state);
    state.SetBytesProcessed(state.iterations() * bytes);
}

void copy_file_large(benchmark::State& state, contender who) {
    copy_run(state, who, large_copy());
}

void copy_file_small(benchmark::State& state, contender who) {
    copy_run(state, who, small_copies());
}

// ---- publishing -----------------------------------------------------------------------

// The content and the target names of the atomic writes, in a directory of
// their own.
struct publish_set {
    std::string content;
    std::vector<std::string> to;
};

const publish_set& small_publishes() {
    static const publish_set set = [] {
        const std::string dir = bench_support::scratch_subdir("publish_small");
        publish_set s;
        s.content.assign(4096, 'p');
        const std::size_t n = workload_size(10000, 100);
        for (std::size_t i = 0; i < n; ++i)
            s.to.push_back(dir + "/" + bench_support::numbered("f", i));
        return s;
    }();
    return set;
}

// The bare atomic write that programs make by hand: create a temporary file
// beside the target, write, fsync, close, rename over the target (no flush
// of the directory).
void bare_write_atomic(const std::string& to, const std::string& content) {
    // The temporary name lies in the target's directory, hence on the same file system, which
    // rename requires.
    const std::string tmp = to + ".tmp";
    fd_owner out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (out.fd < 0)
        fail("create " + tmp);
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t put = ::write(out.fd, content.data() + done, content.size() - done);
        if (put < 0)
            fail("write " + tmp);
        done += static_cast<std::size_t>(put);
    }
    // The data reaches the disk before the rename: without this, a crash soon afterwards could
    // leave the target empty or cut short.
    if (::fsync(out.fd) != 0)
        fail("fsync " + tmp);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0)
        fail("close " + tmp);
    if (::rename(tmp.c_str(), to.c_str()) != 0)
        fail("rename " + tmp);
}

void write_file_atomic_small(benchmark::State& state, contender who) {
    const publish_set& set = small_publishes();
    const std::vector<kfs::path> k_to(set.to.begin(), set.to.end());
    for (auto _ : state) {
        // Removed first, so that each timed write creates its target and does not replace one from
        // an earlier iteration.
        for (const std::string& t : set.to)
            if (::unlink(t.c_str()) != 0 && errno != ENOENT)
                fail("unlink " + t);
        ::sync();
        time_once(state, [&] {
            for (std::size_t i = 0; i < set.to.size(); ++i) {
                // register_all registers no std or rm variant of this workload, so the other
                // branch is the bare one.
                if (who == contender::ketra)
                    kfs::write_file_atomic(k_to[i], set.content);
                else
                    bare_write_atomic(set.to[i], set.content);
            }
        });
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(set.to.size() * set.content.size()));
}

// Every file system benchmark is timed by hand (the operation alone). The
// removals, the large copy and the atomic writes run once per repetition:
// one run is long enough to measure and each needs fresh set-up.
void register_all() {
    struct entry {
        const char* workload;
        void (*fn)(benchmark::State&, contender);
        bool once;
        bool with_rm;
    };
    const entry entries[] = {
        {"remove_all_tree", remove_all_tree, true, true},
        {"remove_all_chain", remove_all_chain, true, true},
        {"copy_file_large", copy_file_large, true, false},
        {"copy_file_small", copy_file_small, false, false},
        {"write_file_atomic_small", write_file_atomic_small, true, false},
    };
    const std::pair<const char*, contender> contenders[] = {{"ketra", contender::ketra},
                                                            {"std", contender::std_fs},
                                                            {"bare", contender::bare},
                                                            {"rm", contender::rm}};
    // Names come out as "remove_all_tree/ketra". The table yields 2 * 4 removals, 2 * 3 copies and
    // 2 atomic writes, 16 benchmarks in all.
    for (const entry& e : entries)
        for (const auto& c : contenders) {
            if (c.second == contender::rm && !e.with_rm)
                continue;
            // The standard library has no atomic write.
            if (c.second == contender::std_fs && e.fn == write_file_atomic_small)
                continue;
            const std::string name = std::string(e.workload) + "/" + c.first;
            auto* b = benchmark::RegisterBenchmark(name.c_str(), e.fn, c.second);
            // Manual time makes the library use what time_once stores for each iteration; its own
            // clock would also take in the building of trees and the sync calls.
            b->UseManualTime()->Unit(benchmark::kMillisecond);
            if (e.once)
                b->Iterations(1);
        }
}

// Initialising this constant runs register_all before main starts, so the benchmarks are known
// when main asks to run them. It only registers functions; no files are made yet.
[[maybe_unused]] const bool registered = (register_all(), true);

} // namespace

// These three keep the library's own clock and iteration count, as their loops contain no set-up
// that would have to be left out.
BENCHMARK(dir_iterate_ketra)->Name("dir_iterate/ketra")->Unit(benchmark::kMillisecond);
BENCHMARK(dir_iterate_std)->Name("dir_iterate/std")->Unit(benchmark::kMillisecond);
BENCHMARK(dir_iterate_bare)->Name("dir_iterate/bare")->Unit(benchmark::kMillisecond);
