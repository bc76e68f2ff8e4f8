// write_file_atomic and copy_file_atomic: the content and mode of what they
// publish, what no_replace and replace do with an entry at the target, their
// failures (after which nothing is left behind), and what readers and other
// writers see while files are being published.

#include "entry_tree.hpp"
#include "own_fd_table.hpp"

#include "filesystem/operations.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = ketra::filesystem;
using test_support::entry_tree;
using test_support::error_mismatch;
using test_support::expected_error;
using test_support::lexists;
using test_support::native_path;
using test_support::read_file;

using test_support::current_umask;
using test_support::lstat_of;
using test_support::pattern;

namespace {

const std::string write_who = "ketra::filesystem::write_file_atomic";
const std::string copy_who = "ketra::filesystem::copy_file_atomic";

// The names in dir, "." and ".." left out: a temporary file left behind
// shows here.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const struct dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Publishes content at to with one of the two operations: written from
// memory, or copied from a file made for it beside the scratch directory's
// other entries.
struct publisher {
    const char* name;
    std::function<void(const std::string& to, const std::string& content, fs::publish mode)> run;
};

std::vector<publisher> publishers(const std::string& sources) {
    return {
        {"write_file_atomic",
         [](const std::string& to, const std::string& content, fs::publish mode) {
             fs::write_file_atomic(native_path(to), content, mode);
         }},
        {"copy_file_atomic",
         [sources](const std::string& to, const std::string& content, fs::publish mode) {
             const std::string from = sources + "/source";
             ::unlink(from.c_str());
             test_support::write_file(from, content, 0644);
             fs::copy_file_atomic(native_path(from), native_path(to), mode);
         }},
    };
}

// The name of a target that p publishes with mode, one for each pair.
std::string target_name(const publisher& p, fs::publish mode) {
    return std::string(p.name) + (mode == fs::publish::replace ? "_replace" : "");
}

} // namespace

// ---- what is published -------------------------------------------------------------

TEST(WriteFileAtomic, PublishesTheWholeContentWithMode0666LessTheUmask) {
    test_support::scratch_dir s;
    const mode_t mask = current_umask();
    for (const std::size_t size : {std::size_t(0), std::size_t(5), std::size_t(100000)}) {
        SCOPED_TRACE(size);
        const std::string to = s / ("new" + std::to_string(size));
        fs::write_file_atomic(native_path(to), pattern(size));
        EXPECT_TRUE(read_file(to) == pattern(size));
        const struct stat st = lstat_of(to);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0666 & ~mask, st.st_mode & 07777);
    }
    EXPECT_EQ(names_in(s.str()), (std::set<std::string>{"new0", "new5", "new100000"}));
}

// A relative path with no directory part lands in the working directory.
TEST(WriteFileAtomic, ANameAloneIsPublishedInTheWorkingDirectory) {
    test_support::scratch_dir s;
    const int rc = test_support::run_in_child([&] {
        if (::chdir(s.str().c_str()) != 0)
            return 10;
        fs::write_file_atomic(fs::path("here"), "data");
        return read_file(s / "here") == "data" ? 0 : 1;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(names_in(s.str()), (std::set<std::string>{"here"}));
}

// The source's permission bits less the umask, never set-user-ID or
// set-group-ID, as copy_file gives them.
TEST(CopyFileAtomic, CopiesContentAndModeLessSetIdBits) {
    test_support::scratch_dir s;
    const mode_t mask = current_umask();
    const struct {
        std::size_t size;
        mode_t source;
        mode_t target;
    } rows[] = {{0, 0644, 0644},    {1, 0600, 0600},    {32769, 0755, 0755}, {4096, 06755, 0755},
                {100, 02750, 0750}, {10, 01777, 01777}, {7, 0444, 0444}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " bytes, mode " + std::to_string(r.source));
        const std::string from = s / ("from" + std::to_string(r.source));
        const std::string to = s / ("to" + std::to_string(r.source));
        test_support::write_file(from, pattern(r.size));
        ASSERT_EQ(0, ::chmod(from.c_str(), r.source));
        if ((lstat_of(from).st_mode & 07777) != r.source)
            continue; // the file system does not keep these bits
        fs::copy_file_atomic(native_path(from), native_path(to));
        EXPECT_TRUE(read_file(to) == pattern(r.size));
        EXPECT_EQ(r.target & ~mask, lstat_of(to).st_mode & 07777);
    }
}

// ---- which file is published -------------------------------------------------------

// A thread with a descriptor table of its own publishes while another thread
// holds another file under the same numbers: the file published is the one
// written, and the other file gets no further name.
TEST(Publishing, PublishesTheFileItWroteInAThreadWithItsOwnDescriptors) {
    test_support::scratch_dir s;
    const std::string other = s / "other";
    test_support::write_file(other, "theirs");
    const std::string sources = s / "sources";
    test_support::make_dir(sources);
    for (const publisher& p : publishers(sources)) {
        for (const fs::publish mode : {fs::publish::no_replace, fs::publish::replace}) {
            const std::string to = s / target_name(p, mode);
            SCOPED_TRACE(to);
            const int rc = test_support::run_with_own_fd_table(other, [&] {
                try {
                    p.run(to, "ours", mode);
                    return 0;
                } catch (const fs::filesystem_error& e) {
                    ADD_FAILURE() << e.what();
                    return 1;
                }
            });
            if (rc == test_support::cannot_unshare_fds)
                GTEST_SKIP() << "a thread cannot take a descriptor table of its own here";
            EXPECT_EQ(0, rc);
            EXPECT_EQ(read_file(to), "ours");
            EXPECT_EQ(lstat_of(other).st_nlink, 1u);
        }
    }
}

// Where /proc is not the proc file system (here a tmpfs over it, in a child
// of its own), links planted under the names of descriptor tables there
// lead to a victim: they are never followed, and the new file is published
// under a temporary name instead (root only, skipped elsewhere).
TEST(Publishing, LinksPlantedWhereProcIsNotTheProcFileSystemAreNotFollowed) {
    test_support::scratch_dir s;
    const std::string victim = s / "victim";
    test_support::write_file(victim, "victim");
    const std::string sources = s / "sources";
    test_support::make_dir(sources);
    const int rc = test_support::run_with_tmpfs("/proc", "size=1m", [&] {
        for (const std::string table : {"/proc/self", "/proc/thread-self"}) {
            test_support::make_dir(table);
            test_support::make_dir(table + "/fd");
            for (int fd = 0; fd < 64; ++fd)
                test_support::make_symlink(victim, table + "/fd/" + std::to_string(fd));
        }
        int failed = 0;
        for (const publisher& p : publishers(sources)) {
            for (const fs::publish mode : {fs::publish::no_replace, fs::publish::replace}) {
                const std::string to = s / target_name(p, mode);
                try {
                    p.run(to, "ours", mode);
                } catch (const fs::filesystem_error&) {
                    failed |= 1;
                }
                if (!S_ISREG(lstat_of(to).st_mode) || read_file(to) != "ours")
                    failed |= 2;
            }
        }
        if (read_file(victim) != "victim" || lstat_of(victim).st_nlink != 1)
            failed |= 4;
        return failed;
    });
    if (rc == test_support::cannot_mount)
        GTEST_SKIP() << "cannot mount a file system over /proc here";
    EXPECT_EQ(0, rc) << "1: a publication failed, 2: a target is not the file written, "
                        "4: the victim was linked or changed";
}

// ---- an entry at the target -------------------------------------------------------

// no_replace refuses whatever is there, a dangling link included, and
// leaves it and the directory as they were; replace replaces a file, and a
// symbolic link itself (not its target), but not a directory.
TEST(Publishing, WhatIsAtTheTarget) {
    entry_tree t;
    const std::string sources = t.scratch / "sources";
    test_support::make_dir(sources);
    const struct {
        std::string to;
        fs::publish mode;
        int err; // 0: published
    } rows[] = {
        {t.file, fs::publish::no_replace, EEXIST},
        {t.dir, fs::publish::no_replace, EEXIST},
        {t.dangling, fs::publish::no_replace, EEXIST},
        {t.link_to_file, fs::publish::no_replace, EEXIST},
        {t.dir, fs::publish::replace, EISDIR},
        {t.file, fs::publish::replace, 0},
        {t.link_to_file, fs::publish::replace, 0},
        {t.dangling, fs::publish::replace, 0},
        {t.missing, fs::publish::no_replace, 0},
    };
    for (const publisher& p : publishers(sources)) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(p.name) + " onto " + r.to +
                         (r.mode == fs::publish::replace ? ", replace" : ", no_replace"));
            // Each row starts from the same entries.
            entry_tree fresh;
            const std::string to = fresh.scratch / r.to.substr(t.scratch.str().size() + 1);
            const std::set<std::string> before = names_in(fresh.scratch.str());
            const std::string content = "published";
            if (r.err != 0) {
                const fs::error_code code = r.err == EEXIST ? fs::entry_exists : fs::is_a_directory;
                const expected_error want =
                    std::string(p.name) == "write_file_atomic"
                        ? expected_error{write_who, to, "", r.err, code, ""}
                        : expected_error{copy_who, sources + "/source", to, r.err, code, ""};
                EXPECT_EQ("", error_mismatch([&] { p.run(to, content, r.mode); }, want));
                EXPECT_EQ(names_in(fresh.scratch.str()), before);
                EXPECT_EQ(read_file(fresh.file), entry_tree::file_content);
                EXPECT_TRUE(S_ISLNK(lstat_of(fresh.dangling).st_mode));
                EXPECT_TRUE(S_ISLNK(lstat_of(fresh.link_to_file).st_mode));
                EXPECT_EQ(names_in(fresh.dir), (std::set<std::string>{"inside"}));
            } else {
                p.run(to, content, r.mode);
                EXPECT_TRUE(S_ISREG(lstat_of(to).st_mode));
                EXPECT_EQ(read_file(to), content);
                std::set<std::string> after = before;
                after.insert(to.substr(fresh.scratch.str().size() + 1));
                EXPECT_EQ(names_in(fresh.scratch.str()), after);
                if (to != fresh.file) { // a link's target is left alone
                    EXPECT_EQ(read_file(fresh.file), entry_tree::file_content);
                }
            }
        }
    }
}

// ---- failures ------------------------------------------------------------------------

// Every failure names the operation and its paths, and leaves no file
// behind and no descriptor open.
TEST(Publishing, Failures) {
    entry_tree t;
    const std::string fifo = t.scratch / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    const std::string to = t.scratch / "to";
    struct row {
        std::function<void()> op;
        expected_error error;
    };
    const auto write = [](const std::string& p) {
        return [p] { fs::write_file_atomic(native_path(p), "data"); };
    };
    const auto copy = [](const std::string& from, const std::string& p) {
        return [from, p] { fs::copy_file_atomic(native_path(from), native_path(p)); };
    };
    const std::vector<row> rows = {
        {write(t.missing + "/x"), {write_who, t.missing + "/x", "", ENOENT, fs::no_such_entry, ""}},
        {write(t.below_file), {write_who, t.below_file, "", ENOTDIR, fs::not_a_directory, ""}},
        {write(""), {write_who, "", "", ENOENT, fs::no_such_entry, ""}},
        {copy(t.missing, to), {copy_who, t.missing, to, ENOENT, fs::no_such_entry, ""}},
        {copy(t.dangling, to), {copy_who, t.dangling, to, ENOENT, fs::no_such_entry, ""}},
        {copy(fifo, to), {copy_who, fifo, to, EINVAL, fs::unmapped_system_failure, ""}},
        // The new file is made, then the first read fails: it goes again.
        {copy(t.dir, to), {copy_who, t.dir, to, EISDIR, fs::is_a_directory, ""}},
        {copy(t.file, t.missing + "/x"),
         {copy_who, t.file, t.missing + "/x", ENOENT, fs::no_such_entry, ""}},
    };
    const std::set<std::string> before = names_in(t.scratch.str());
    const int fds_before = test_support::count_open_fds();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ("", error_mismatch(rows[i].op, rows[i].error));
    }
    EXPECT_EQ(fds_before, test_support::count_open_fds());
    EXPECT_EQ(names_in(t.scratch.str()), before);
    EXPECT_EQ(names_in(t.dir), (std::set<std::string>{"inside"}));
}

// As an unprivileged user, who can link an unnamed file only through /proc:
// publishing works, a source of mode 0444 included; a directory that may
// not be written to and a source that may not be read are refused.
TEST(Publishing, AsAnUnprivilegedUser) {
    test_support::shared_scratch_dir s;
    const std::string ro = s / "ro";
    test_support::make_dir(ro, 0755);
    const std::string secret = s / "secret";
    test_support::write_file(secret, "s", 0600);
    const std::string readable = s / "readable";
    test_support::write_file(readable, "r", 0444);
    ASSERT_EQ(0, ::chmod(readable.c_str(), 0444));
    const std::vector<std::pair<std::function<void()>, expected_error>> refusals = {
        {[&] { fs::write_file_atomic(native_path(ro + "/new"), "data"); },
         {write_who, ro + "/new", "", EACCES, fs::access_denied, ""}},
        {[&] { fs::copy_file_atomic(native_path(readable), native_path(ro + "/new")); },
         {copy_who, readable, ro + "/new", EACCES, fs::access_denied, ""}},
        {[&] { fs::copy_file_atomic(native_path(secret), native_path(s / "copy")); },
         {copy_who, secret, s / "copy", EACCES, fs::access_denied, ""}},
    };
    const int rc = test_support::run_unprivileged([&] {
        int failed = 0;
        for (const auto& r : refusals)
            failed |= test_support::child_status(error_mismatch(r.first, r.second));
        for (const fs::publish mode : {fs::publish::no_replace, fs::publish::replace}) {
            fs::write_file_atomic(native_path(s / "written"), "w", mode);
            fs::copy_file_atomic(native_path(readable), native_path(s / "copied"), mode);
        }
        if (read_file(s / "written") != "w" || read_file(s / "copied") != "r" ||
            (lstat_of(s / "copied").st_mode & 0222) != 0)
            failed |= 2;
        return failed;
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(0, rc) << "1: a refusal differs (see stderr), 2: a publication differs";
    EXPECT_TRUE(names_in(ro).empty());
    EXPECT_FALSE(lexists(s / "copy"));
    EXPECT_EQ(names_in(s.str()),
              (std::set<std::string>{"ro", "secret", "readable", "written", "copied"}));
}

// As an unprivileged user, into a directory that it may write and search but
// not read (0333, and 01733 with the sticky bit): the directory cannot be
// opened for reading, and publishing works all the same, in both modes.
TEST(Publishing, IntoADirectoryThatMayBeWrittenButNotRead) {
    test_support::shared_scratch_dir s;
    const std::string readable = s / "readable";
    test_support::write_file(readable, "r", 0444);
    ASSERT_EQ(0, ::chmod(readable.c_str(), 0444));
    for (const mode_t dir_mode : {mode_t(0333), mode_t(01733)}) {
        SCOPED_TRACE(std::to_string(dir_mode));
        const std::string dir = s / ("dir" + std::to_string(dir_mode));
        test_support::make_dir(dir);
        ASSERT_EQ(0, ::chmod(dir.c_str(), dir_mode));
        const int rc = test_support::run_unprivileged([&] {
            if (::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0)
                return 3; // not the case to test: it can be read
            try {
                for (const fs::publish mode : {fs::publish::no_replace, fs::publish::replace}) {
                    fs::write_file_atomic(native_path(dir + "/written"), "w", mode);
                    fs::copy_file_atomic(native_path(readable), native_path(dir + "/copied"), mode);
                }
            } catch (const fs::filesystem_error& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 1;
            }
            return 0;
        });
        if (rc == test_support::cannot_drop_privileges)
            GTEST_SKIP() << "cannot drop to an unprivileged user";
        EXPECT_EQ(0, rc) << "1: publishing failed (see stderr), 3: the directory can be read";
        EXPECT_EQ(read_file(dir + "/written"), "w");
        EXPECT_EQ(read_file(dir + "/copied"), "r");
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"written", "copied"}));
    }
}

// A file system that fills up while the new file is written: ENOSPC, no
// temporary file left, and the target as it was, in both modes (on a small
// tmpfs of the child's own; root only, skipped elsewhere).
TEST(Publishing, RunningOutOfSpaceLeavesNothingBehind) {
    test_support::scratch_dir s;
    const std::string small = s / "small";
    test_support::make_dir(small);
    const std::string big = pattern(256 * 1024);
    const int rc = test_support::run_with_tmpfs(small, "size=64k", [&] {
        const std::string old_file = small + "/old";
        test_support::write_file(old_file, "old");
        int failed = 0;
        for (const publisher& p : publishers(s.str())) {
            for (const fs::publish mode : {fs::publish::replace, fs::publish::no_replace}) {
                const std::string to =
                    mode == fs::publish::replace ? old_file : small + "/" + p.name;
                try {
                    p.run(to, big, mode);
                    failed |= 1;
                } catch (const fs::filesystem_error& e) {
                    if (e.system_code() != ENOSPC || e.category_code() != fs::no_space_left)
                        failed |= 2;
                }
                if (names_in(small) != std::set<std::string>{"old"} || read_file(old_file) != "old")
                    failed |= 4;
            }
        }
        return failed;
    });
    if (rc == test_support::cannot_mount)
        GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(0, rc) << "1: no failure, 2: not ENOSPC, 4: something was left or changed";
}

// ---- readers and other writers -------------------------------------------------------

// Versions of a file are published over one another while a reader keeps
// reading it: every read finds one whole version, never a mix or a part.
TEST(Publishing, ReadersSeeOnlyWholeVersions) {
    test_support::scratch_dir s;
    const std::string sources = s / "sources";
    test_support::make_dir(sources);
    // Large enough to be written and copied in several steps.
    const auto version = [](unsigned n) { return std::to_string(n) + ":" + pattern(70000, n); };
    constexpr unsigned versions = 200;
    for (const publisher& p : publishers(sources)) {
        SCOPED_TRACE(p.name);
        const std::string to = s / ("file_" + std::string(p.name));
        p.run(to, version(0), fs::publish::no_replace);
        std::atomic<bool> done{false};
        std::atomic<long> reads{0};
        std::atomic<long> bad{0};
        std::thread reader([&] {
            while (!done.load()) {
                const std::string got = read_file(to);
                const std::size_t colon = got.find(':');
                const unsigned n =
                    colon == std::string::npos ? versions : std::stoul(got.substr(0, colon));
                if (n >= versions || got != version(n))
                    ++bad;
                ++reads;
            }
        });
        for (unsigned n = 1; n < versions; ++n)
            p.run(to, version(n), fs::publish::replace);
        done = true;
        reader.join();
        EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads";
        EXPECT_GT(reads.load(), 0);
        EXPECT_TRUE(read_file(to) == version(versions - 1));
    }
    EXPECT_EQ(names_in(s.str()), (std::set<std::string>{"sources", "file_write_file_atomic",
                                                        "file_copy_file_atomic"}));
}

// Another thread keeps creating the target (exclusively) and removing it
// again: no_replace publishes only into the gaps and never clobbers a file
// of the other thread, which always reads back what it wrote.
TEST(Publishing, NoReplaceNeverClobbersAFileCreatedMeanwhile) {
    test_support::scratch_dir s;
    const std::string to = s / "contested";
    constexpr int rounds = 500;
    std::atomic<bool> done{false};
    std::atomic<long> clobbered{0};
    std::atomic<long> theirs{0};
    std::thread other([&] {
        while (!done.load()) {
            const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                const bool wrote = ::write(fd, "theirs", 6) == 6;
                ::close(fd);
                if (!wrote || read_file(to) != "theirs")
                    ++clobbered;
                ++theirs;
            }
            ::unlink(to.c_str()); // theirs or ours
        }
    });
    long published = 0;
    long refused = 0;
    long other_errors = 0;
    for (int i = 0; i < rounds; ++i) {
        try {
            fs::write_file_atomic(native_path(to), "ours");
            ++published;
        } catch (const fs::filesystem_error& e) {
            ++(e.system_code() == EEXIST ? refused : other_errors);
        }
    }
    done = true;
    other.join();
    EXPECT_EQ(0, clobbered.load()) << "of " << theirs.load() << " files of the other thread";
    EXPECT_EQ(0, other_errors);
    EXPECT_EQ(rounds, published + refused);
    ::unlink(to.c_str());
    EXPECT_TRUE(names_in(s.str()).empty()) << "a temporary file was left";
}

// ---- publishing flags and flushing once ----------------------------------------

// Each combination ends with the content and the mode and time it asks for;
// keep_existing_mode where nothing is replaced gives the usual bits.
TEST(PublishingFlags, ModeAndTimeAsAsked) {
    entry_tree t;
    const std::string src = t.scratch / "src";
    test_support::write_file(src, "source", 0640);
    const struct timespec times[2] = {{1400000000, 5}, {1400000000, 999999999}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, src.c_str(), times, 0));
    const mode_t umask = current_umask();
    using F = fs::publish_flags;
    struct row {
        bool copy;
        fs::publish how;
        F flags;
        bool existing; // a file of mode 0601 is at the target
        mode_t mode;
        bool source_time;
    };
    const row rows[] = {
        {true, fs::publish::no_replace, F::keep_time, false, 0640 & ~umask, true},
        {true, fs::publish::replace, F::keep_time | F::keep_existing_mode, true, 0601, true},
        {true, fs::publish::replace, F::keep_existing_mode, false, 0640 & ~umask, false},
        {true, fs::publish::replace, F::none, true, 0640 & ~umask, false},
        {false, fs::publish::replace, F::keep_existing_mode | F::unflushed, true, 0601, false},
        {false, fs::publish::replace, F::keep_existing_mode, false, 0666 & ~umask, false},
        {false, fs::publish::no_replace, F::keep_time, false, 0666 & ~umask, false},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(n);
        const std::string to = t.scratch / ("to" + std::to_string(n++));
        if (r.existing) {
            test_support::write_file(to, "old");
            ASSERT_EQ(0, ::chmod(to.c_str(), 0601));
        }
        if (r.copy)
            fs::copy_file_atomic(native_path(src), native_path(to), r.how, r.flags);
        else
            fs::write_file_atomic(native_path(to), "written", r.how, r.flags);
        const struct stat st = lstat_of(to);
        EXPECT_EQ(r.mode, st.st_mode & 07777);
        EXPECT_EQ(r.copy ? "source" : "written", read_file(to));
        EXPECT_EQ(r.source_time,
                  st.st_mtim.tv_sec == 1400000000 && st.st_mtim.tv_nsec == 999999999);
    }
}

TEST(PublishingFlags, FailuresInBothForms) {
    entry_tree t;
    using F = fs::publish_flags;
    struct row {
        std::function<void()> throwing;
        std::function<void(fs::error&)> reporting;
        expected_error error;
    };
    const std::string in_missing = t.missing + "/x";
    const std::vector<row> rows = {
        {[&] {
             fs::write_file_atomic(native_path(in_missing), "x", fs::publish::replace,
                                   F::unflushed);
         },
         [&](fs::error& e) {
             fs::write_file_atomic(native_path(in_missing), "x", fs::publish::replace, F::unflushed,
                                   e);
         },
         {"ketra::filesystem::write_file_atomic", in_missing, "", ENOENT, fs::no_such_entry, ""}},
        {[&] {
             fs::copy_file_atomic(native_path(t.missing), native_path(in_missing),
                                  fs::publish::no_replace, F::keep_time);
         },
         [&](fs::error& e) {
             fs::copy_file_atomic(native_path(t.missing), native_path(in_missing),
                                  fs::publish::no_replace, F::keep_time, e);
         },
         {"ketra::filesystem::copy_file_atomic", t.missing, in_missing, ENOENT, fs::no_such_entry,
          ""}},
        {[&] {
             fs::copy_file_atomic(native_path(t.file), native_path(t.dir), fs::publish::no_replace,
                                  F::none);
         },
         [&](fs::error& e) {
             fs::copy_file_atomic(native_path(t.file), native_path(t.dir), fs::publish::no_replace,
                                  F::none, e);
         },
         {"ketra::filesystem::copy_file_atomic", t.file, t.dir, EEXIST, fs::entry_exists, ""}},
        {[&] { fs::sync_file_system(native_path(t.missing)); },
         [&](fs::error& e) { fs::sync_file_system(native_path(t.missing), e); },
         {"ketra::filesystem::sync_file_system", t.missing, "", ENOENT, fs::no_such_entry, ""}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("", error_mismatch(rows[i].throwing, rows[i].error));
        fs::error err;
        rows[i].reporting(err);
        test_support::expect_same_failure(err, *test_support::caught_error(rows[i].throwing));
    }
    fs::error err;
    fs::sync_file_system(native_path(t.dir), err);
    EXPECT_FALSE(err);
    fs::sync_file_system(native_path(t.file));
}
