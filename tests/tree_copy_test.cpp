// copy_tree: a tree with every kind of entry copied exactly, each way of
// treating existing entries, links planted in the target, overlapping trees,
// removal of extraneous entries, a copy killed in the middle and a target
// swapped for a link while it is written.

#include "entry_tree.hpp"
#include "fs_error_capture.hpp"
#include "test_support.hpp"

#include "filesystem/compound_operations.hpp"
#include "filesystem/exception.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = ketra::filesystem;
using test_support::lexists;
using test_support::lstat_of;
using test_support::make_dir;
using test_support::make_symlink;
using test_support::native_path;
using test_support::pattern;
using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_file;

namespace {

// Every entry below root (root itself as "."), by relative path: its type,
// permission bits, size (not for directories), modification time in
// seconds and nanoseconds, and a link's text; read with plain lstat.
std::map<std::string, std::string> listing(const std::string& root) {
    static thread_local std::map<std::string, std::string>* out;
    static thread_local std::size_t prefix;
    std::map<std::string, std::string> result;
    out = &result;
    prefix = root.size();
    ::nftw(
        root.c_str(),
        [](const char* f, const struct stat* st, int, struct FTW*) {
            std::string d = S_ISDIR(st->st_mode)   ? "dir"
                            : S_ISLNK(st->st_mode) ? "link"
                            : S_ISREG(st->st_mode) ? "file"
                                                   : "other";
            d += " " + std::to_string(st->st_mode & 07777);
            if (!S_ISDIR(st->st_mode))
                d += " " + std::to_string(st->st_size);
            d += " " + std::to_string(st->st_mtim.tv_sec) + "." +
                 std::to_string(st->st_mtim.tv_nsec);
            if (S_ISLNK(st->st_mode)) {
                char buf[4096];
                const ssize_t n = ::readlink(f, buf, sizeof buf);
                d += " -> " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            }
            const std::string rel = std::string(f).substr(prefix);
            (*out)[rel.empty() ? "." : rel.substr(1)] = d;
            return 0;
        },
        32, FTW_PHYS);
    return result;
}

// Sets p's modification (and access) time, a link's own.
void set_time(const std::string& p, std::time_t sec, long nsec) {
    const struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW)) << p;
}

// Runs a command line through the shell; its exit status.
int shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A failure callback that keeps every report and answers with answer.
struct collector {
    std::vector<fs::error> seen;
    fs::walk_action answer = fs::walk_action::go_on;
    std::function<fs::walk_action(const fs::error&)> callback() {
        return [this](const fs::error& e) {
            seen.push_back(e);
            return answer;
        };
    }
};

// The source of the fixture: nested directories, a read-only directory,
// empty and sparse files, set-ID files, links with texts that a path
// would reshape, a dangling link, a FIFO, and times far before and after
// the 64-bit nanosecond range where the file system keeps them.
struct full_tree {
    scratch_dir scratch;
    const std::string src = scratch / "src";
    const std::string dst = scratch / "dst";
    bool far_times = false;

    full_tree() {
        make_dir(src, 0750);
        make_dir(src + "/d");
        make_dir(src + "/d/e");
        make_dir(src + "/d/e/f", 0700);
        write_file(src + "/d/e/f/deep", "deep");
        write_file(src + "/d/x", pattern(70000), 0640);
        make_dir(src + "/ro");
        write_file(src + "/ro/inside", "in", 0444);
        ::chmod((src + "/ro").c_str(), 0555);
        write_file(src + "/empty", "", 0600);
        write_file(src + "/exec", "#!/bin/sh\n", 0751);
        write_file(src + "/setuid", "u", 04755);
        write_file(src + "/setgid", "g", 02750);
        ::chmod((src + "/setuid").c_str(), 04755); // past the umask
        ::chmod((src + "/setgid").c_str(), 02750);
        // 4 MiB with data only in its first and last blocks.
        const int fd = ::open((src + "/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const std::string block = pattern(4096, 3);
        EXPECT_EQ(4096, ::pwrite(fd, block.data(), block.size(), 0));
        EXPECT_EQ(4096, ::pwrite(fd, block.data(), block.size(), (4 << 20) - 4096));
        ::close(fd);
        make_symlink("./d", src + "/dot_d");
        make_symlink("d/", src + "/d_slash");
        make_symlink("../x", src + "/d/up_x");
        make_symlink("nowhere", src + "/dangling");
        EXPECT_EQ(0, ::mkfifo((src + "/fifo").c_str(), 0644));
        write_file(src + "/old", "1900");
        write_file(src + "/future", "2300");
        set_time(src + "/old", -2208988800, 123456789);    // 1900-01-01
        set_time(src + "/future", 10413792000, 987654321); // 2300-01-01
        set_time(src + "/dot_d", 1234567890, 5);
        set_time(src + "/d/e", 1111111111, 222222222);
        far_times = lstat_of(src + "/old").st_mtim.tv_sec == -2208988800 &&
                    lstat_of(src + "/future").st_mtim.tv_sec == 10413792000;
        set_time(src + "/ro", 1000000000, 1);
    }
};

} // namespace

TEST(CopyTree, EveryKindOfEntryExactly) {
    full_tree t;
    const fs::copy_tree_summary done = fs::copy_tree(native_path(t.src), native_path(t.dst));
    EXPECT_EQ(10u, done.files);
    EXPECT_EQ(4u, done.directories);
    EXPECT_EQ(4u, done.symlinks);
    EXPECT_EQ(1u, done.skipped); // the FIFO
    EXPECT_EQ(0u, done.errors + done.removed);
    EXPECT_EQ(4u + 70000 + 2 + 10 + 1 + 1 + 4 + 4 + (4u << 20), done.bytes);

    EXPECT_EQ(0, shell("diff -r --no-dereference -x fifo '" + t.src + "' '" + t.dst + "'"));
    // The listing of the source less the FIFO and the set-ID bits.
    std::map<std::string, std::string> want = listing(t.src);
    want.erase("fifo");
    want["setuid"].replace(5, 4, std::to_string(0755));
    want["setgid"].replace(5, 4, std::to_string(0750));
    EXPECT_EQ(want, listing(t.dst));
    // The holes are kept: as few blocks as the source, far fewer than 4 MiB.
    EXPECT_EQ(lstat_of(t.src + "/sparse").st_blocks, lstat_of(t.dst + "/sparse").st_blocks);
    EXPECT_LT(lstat_of(t.dst + "/sparse").st_blocks, (4 << 20) / 512 / 4);
    if (!t.far_times)
        std::printf("the file system does not keep times of 1900 and 2300\n");
}

TEST(CopyTree, ExistingEntriesInEveryMode) {
    struct row {
        fs::tree_existing mode;
        bool atomic;
        // After the copy: f holds "new", same is the old file, link says "t",
        // kind is a directory, errors reported.
        bool f_new, same_new, link_new, kind_new;
        std::uintmax_t errors, skipped;
    };
    const row rows[] = {
        {fs::tree_existing::refuse, false, false, false, false, false, 4, 0},
        {fs::tree_existing::skip, false, false, false, false, false, 0, 4},
        {fs::tree_existing::update, false, true, false, true, true, 0, 1},
        {fs::tree_existing::update, true, true, false, true, true, 0, 1},
        {fs::tree_existing::replace, false, true, true, true, true, 0, 0},
        {fs::tree_existing::replace, true, true, true, true, true, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(r.mode)) + (r.atomic ? " atomic" : ""));
        scratch_dir s;
        const std::string src = s / "src", dst = s / "dst";
        make_dir(src);
        make_dir(dst);
        write_file(src + "/f", "new");
        write_file(src + "/same", "same");
        make_symlink("t", src + "/link");
        make_dir(src + "/kind");
        write_file(src + "/kind/in", "in");
        write_file(src + "/fresh", "fresh");
        write_file(dst + "/f", "old!");
        write_file(dst + "/same", "SAME"); // differs, but not in size or time
        set_time(src + "/same", 1500000000, 7);
        set_time(dst + "/same", 1500000000, 7);
        make_symlink("other", dst + "/link");
        write_file(dst + "/kind", "a file where the source has a directory");

        collector c;
        fs::copy_tree_options o;
        o.existing = r.mode;
        o.atomic_files = r.atomic;
        const fs::copy_tree_summary done =
            fs::copy_tree(native_path(src), native_path(dst), o, c.callback());
        EXPECT_EQ(r.errors, done.errors);
        EXPECT_EQ(r.errors, c.seen.size());
        for (const fs::error& e : c.seen) {
            EXPECT_EQ(EEXIST, e.system_code());
            EXPECT_EQ("ketra::filesystem::copy_tree", e.who());
            EXPECT_EQ(src, e.path1().string().substr(0, src.size()));
            EXPECT_EQ(dst + e.path1().string().substr(src.size()), e.path2().string());
        }
        EXPECT_EQ(r.skipped, done.skipped);
        EXPECT_EQ("fresh", read_file(dst + "/fresh"));
        EXPECT_EQ(r.f_new ? "new" : "old!", read_file(dst + "/f"));
        EXPECT_EQ(r.same_new ? "same" : "SAME", read_file(dst + "/same"));
        char text[16] = {};
        EXPECT_LT(0, ::readlink((dst + "/link").c_str(), text, sizeof text - 1));
        EXPECT_EQ(r.link_new ? "t" : "other", std::string(text));
        EXPECT_EQ(r.kind_new, S_ISDIR(lstat_of(dst + "/kind").st_mode));
        if (r.kind_new) {
            EXPECT_EQ("in", read_file(dst + "/kind/in"));
        }
    }
}

// A link planted where a directory or a file goes is an entry of another
// kind: refused, or replaced by the entry itself, and never written through.
TEST(CopyTree, LinksPlantedInTheTargetAreNeverFollowed) {
    for (const fs::tree_existing mode : {fs::tree_existing::refuse, fs::tree_existing::update}) {
        SCOPED_TRACE(static_cast<int>(mode));
        scratch_dir s;
        const std::string src = s / "src", dst = s / "dst", outside = s / "outside";
        make_dir(src);
        make_dir(src + "/dir");
        write_file(src + "/dir/file", "payload");
        write_file(src + "/file", "payload");
        make_dir(dst);
        make_dir(outside);
        write_file(outside + "/file", "victim");
        make_symlink(outside, dst + "/dir");
        make_symlink(outside + "/file", dst + "/file");

        collector c;
        fs::copy_tree_options o;
        o.existing = mode;
        fs::copy_tree(native_path(src), native_path(dst), o, c.callback());
        EXPECT_EQ("victim", read_file(outside + "/file"));
        DIR* d = ::opendir(outside.c_str());
        int n = 0;
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
        EXPECT_EQ(1, n) << "something was written outside";
        if (mode == fs::tree_existing::refuse) {
            EXPECT_EQ(2u, c.seen.size());
            EXPECT_TRUE(S_ISLNK(lstat_of(dst + "/dir").st_mode));
        } else {
            EXPECT_TRUE(c.seen.empty());
            EXPECT_EQ("payload", read_file(dst + "/dir/file"));
            EXPECT_EQ("payload", read_file(dst + "/file"));
        }
    }
}

// Neither tree may hold the other, by identity, whatever the spelling;
// nothing is made then.
TEST(CopyTree, OverlappingTreesAreRefused) {
    scratch_dir s;
    const std::string src = s / "src";
    make_dir(src);
    make_dir(src + "/sub");
    write_file(src + "/sub/f", "f");
    make_symlink(src, s / "alias");
    struct row {
        std::string from, to;
    };
    const row rows[] = {
        {src, src},
        {src, src + "/new"},
        {src, src + "/sub"},
        {src, s / "alias/sub/new"},
        {src + "/sub", src},
        {src + "/sub", s.str()},
        {s / "alias", src + "/sub/new"},
    };
    const std::map<std::string, std::string> before = listing(s.str());
    for (const row& r : rows) {
        SCOPED_TRACE(r.from + " into " + r.to);
        EXPECT_EQ("", test_support::error_mismatch(
                          [&] { fs::copy_tree(native_path(r.from), native_path(r.to)); },
                          {"ketra::filesystem::copy_tree", r.from, r.to, EINVAL,
                           fs::unmapped_system_failure, ""}));
        fs::error err;
        const fs::copy_tree_summary done =
            fs::copy_tree(native_path(r.from), native_path(r.to), err);
        EXPECT_EQ(1u, done.errors);
        test_support::expect_same_failure(err, *test_support::caught_error([&] {
                                              fs::copy_tree(native_path(r.from), native_path(r.to));
                                          }));
    }
    EXPECT_EQ(before, listing(s.str()));
}

TEST(CopyTree, RemoveExtraneousEntries) {
    scratch_dir s;
    const std::string src = s / "src", dst = s / "dst";
    make_dir(src);
    make_dir(src + "/keep");
    write_file(src + "/keep/a", "a");
    make_dir(dst);
    make_dir(dst + "/keep");
    write_file(dst + "/keep/a", "old");
    write_file(dst + "/keep/extra", "x");
    make_dir(dst + "/gone");
    make_dir(dst + "/gone/sub");
    write_file(dst + "/gone/sub/f", "f");
    make_symlink("keep", dst + "/gone_link");
    fs::copy_tree_options o;
    o.existing = fs::tree_existing::update;
    o.remove_extraneous = true;
    const fs::copy_tree_summary done = fs::copy_tree(native_path(src), native_path(dst), o);
    EXPECT_EQ(5u, done.removed); // extra, gone, gone/sub, gone/sub/f, gone_link
    EXPECT_EQ(1u, done.files);
    std::map<std::string, std::string> want = listing(src);
    EXPECT_EQ(want, listing(dst));
}

// A copy killed in the middle leaves, under every final name, a whole file.
TEST(CopyTree, KilledInTheMiddleWithAtomicFilesLeavesNoTornFile) {
    scratch_dir s;
    const std::string src = s / "src", dst = s / "dst";
    make_dir(src);
    const std::string content = pattern(4 << 20, 9);
    for (int i = 0; i < 24; ++i)
        write_file(src + "/f" + std::to_string(i), content);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        fs::copy_tree_options o;
        o.atomic_files = true;
        fs::copy_tree(native_path(src), native_path(dst), o);
        ::_exit(0);
    }
    // Killed once the first file has appeared, while later ones are written.
    for (int i = 0; i < 20000 && !lexists(dst + "/f0") && !lexists(dst + "/f1"); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int whole = 0;
    DIR* d = ::opendir(dst.c_str());
    ASSERT_NE(nullptr, d);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name[0] == '.')
            continue; // ".", "..", and temporary files
        EXPECT_EQ(content.size(), read_file(dst + "/" + name).size()) << name << " is torn";
        ++whole;
    }
    ::closedir(d);
    EXPECT_GT(whole, 0);
}

// Another process swaps a target directory for a link to a directory
// outside, again and again, while files are copied into it: nothing is ever
// written outside.
TEST(CopyTree, ATargetDirectorySwappedForALinkLeadsNowhereOutside) {
    scratch_dir s;
    const std::string src = s / "src", dst = s / "dst", outside = s / "outside";
    make_dir(src);
    make_dir(outside);
    for (int d = 0; d < 4; ++d) {
        make_dir(src + "/d" + std::to_string(d));
        for (int f = 0; f < 300; ++f)
            write_file(src + "/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
    }
    make_dir(dst);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done)
            for (int d = 0; d < 4; ++d) {
                const std::string p = dst + "/d" + std::to_string(d);
                if (::rename(p.c_str(), (p + ".moved").c_str()) == 0) {
                    ::symlink(outside.c_str(), p.c_str());
                    std::this_thread::yield();
                    ::unlink(p.c_str());
                    ::rename((p + ".moved").c_str(), p.c_str());
                }
            }
    });
    for (int round = 0; round < 3; ++round) {
        fs::copy_tree_options o;
        o.existing = fs::tree_existing::replace;
        o.atomic_files = round % 2 == 1;
        fs::copy_tree(native_path(src), native_path(dst), o,
                      [](const fs::error&) { return fs::walk_action::go_on; });
    }
    done = true;
    swapper.join();
    DIR* d = ::opendir(outside.c_str());
    int n = 0;
    while (const dirent* e = ::readdir(d))
        n += e->d_name[0] != '.';
    ::closedir(d);
    EXPECT_EQ(0, n) << "entries were written outside the target";
}

// The callback's answer decides: go on, keep a directory's contents out,
// or stop; without a callback the first failure is thrown, or held.
TEST(CopyTree, FailuresGoToTheCallback) {
    scratch_dir s;
    const std::string src = s / "src", dst = s / "dst";
    make_dir(src);
    make_dir(src + "/a");
    write_file(src + "/a/in", "in");
    write_file(src + "/b", "b");
    make_dir(dst);
    write_file(dst + "/b", "existing");
    make_dir(dst + "/a");
    write_file(dst + "/a/in", "existing");

    collector stop;
    stop.answer = fs::walk_action::stop;
    const fs::copy_tree_summary stopped =
        fs::copy_tree(native_path(src), native_path(dst), {}, stop.callback());
    EXPECT_EQ(1u, stop.seen.size());
    EXPECT_EQ(1u, stopped.errors);

    collector on;
    const fs::copy_tree_summary all =
        fs::copy_tree(native_path(src), native_path(dst), {}, on.callback());
    ASSERT_EQ(2u, on.seen.size());
    EXPECT_EQ(2u, all.errors);

    const auto thrown =
        test_support::caught_error([&] { fs::copy_tree(native_path(src), native_path(dst)); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(EEXIST, thrown->system_code());
    fs::error err;
    fs::copy_tree(native_path(src), native_path(dst), err);
    test_support::expect_same_failure(err, *thrown);
    test_support::expect_same_failure(stop.seen[0], *thrown);
    EXPECT_EQ("existing", read_file(dst + "/b"));
}

// Owners kept where the caller may set them (root), the process's otherwise.
TEST(CopyTree, KeepOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may give files away";
    scratch_dir s;
    const std::string src = s / "src";
    make_dir(src);
    write_file(src + "/f", "f");
    make_symlink("f", src + "/l");
    ASSERT_EQ(0, ::lchown((src + "/f").c_str(), 65534, 65534));
    ASSERT_EQ(0, ::lchown((src + "/l").c_str(), 65534, 65534));
    ASSERT_EQ(0, ::lchown(src.c_str(), 65534, 65534));
    fs::copy_tree_options keep;
    keep.keep_owner = true;
    fs::copy_tree(native_path(src), native_path(s / "kept"), keep);
    fs::copy_tree(native_path(src), native_path(s / "mine"));
    for (const char* n : {"", "/f", "/l"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(65534u, lstat_of(s / "kept" + n).st_uid);
        EXPECT_EQ(65534u, lstat_of(s / "kept" + n).st_gid);
        EXPECT_EQ(0u, lstat_of(s / "mine" + n).st_uid);
    }
}

// With follow_links what the links lead to is copied; a loop is reported as
// the walk reports it.
TEST(CopyTree, FollowLinks) {
    scratch_dir s;
    const std::string src = s / "src", dst = s / "dst";
    make_dir(src);
    make_dir(s / "elsewhere");
    write_file(s / "elsewhere/f", "far");
    make_symlink(s / "elsewhere", src + "/to_dir");
    make_symlink(s / "elsewhere/f", src + "/to_file");
    make_symlink(".", src + "/loop");
    fs::copy_tree_options o;
    o.follow_links = true;
    collector c;
    const fs::copy_tree_summary done =
        fs::copy_tree(native_path(src), native_path(dst), o, c.callback());
    EXPECT_TRUE(S_ISDIR(lstat_of(dst + "/to_dir").st_mode));
    EXPECT_EQ("far", read_file(dst + "/to_dir/f"));
    EXPECT_EQ("far", read_file(dst + "/to_file"));
    EXPECT_EQ(0u, done.symlinks);
    ASSERT_EQ(1u, c.seen.size());
    EXPECT_EQ(ELOOP, c.seen[0].system_code());
    EXPECT_EQ(src + "/loop", c.seen[0].path1().string());
    EXPECT_EQ(dst + "/loop", c.seen[0].path2().string());
}

// Deeper than the target directories held open at once: the copy closes
// the shallowest ones and opens them again by name on the way back, so it
// fits within a descriptor limit that one descriptor per target level would
// exceed, and every directory still gets its mode and time.
TEST(CopyTree, TargetDescriptorsStayBoundedAtAnyDepth) {
    scratch_dir s;
    const std::string src = s / "src";
    const int depth = 150;
    std::string p = src;
    make_dir(p);
    for (int i = 0; i < depth; ++i) {
        p += "/d";
        make_dir(p, 0750);
        write_file(p + "/f", std::to_string(i));
        set_time(p, 1400000000 + i, i);
    }
    const int rc = test_support::run_in_child([&] {
        // The source walk's descriptors, those of the test, and 80 more.
        const struct rlimit lim = {
            static_cast<rlim_t>(depth + 80 + test_support::count_open_fds()),
            static_cast<rlim_t>(depth + 80 + test_support::count_open_fds())};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return 2;
        fs::error err;
        const fs::copy_tree_summary done =
            fs::copy_tree(native_path(src), native_path(s / "dst"), err);
        if (err) {
            std::fprintf(stderr, "%s\n", err.what());
            return 1;
        }
        return done.directories == static_cast<std::uintmax_t>(depth) ? 0 : 3;
    });
    ASSERT_EQ(0, rc) << "1: the copy failed (see stderr), 2: no limit, 3: directories missing";
    EXPECT_EQ(listing(src), listing(s / "dst"));
}
