// create_directory, remove, rename, setting last_write_time and copy_file:
// results, the entries left behind, and every failure's exception.

#include "entry_tree.hpp"

#include "filesystem/operations.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = ketra::filesystem;
using test_support::current_umask;
using test_support::entry_tree;
using test_support::error_mismatch;
using test_support::expected_error;
using test_support::lexists;
using test_support::lstat_of;
using test_support::native_path;
using test_support::pattern;
using test_support::read_file;

// ---- create_directory ----------------------------------------------------------

TEST(CreateDirectory, CreatesOrFindsADirectory) {
    entry_tree t;
    const std::string fresh = t.scratch / "fresh";
    EXPECT_TRUE(fs::create_directory(native_path(fresh)));
    const struct stat st = lstat_of(fresh);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0777 & ~current_umask(), st.st_mode & 07777);

    EXPECT_FALSE(fs::create_directory(native_path(t.dir)));
    EXPECT_FALSE(fs::create_directory(native_path(t.link_to_dir)));
    EXPECT_TRUE(S_ISLNK(lstat_of(t.link_to_dir).st_mode));
}

TEST(CreateDirectory, Failures) {
    entry_tree t;
    const std::string who = "ketra::filesystem::create_directory";
    const expected_error errors[] = {
        {who, t.file, "", 0, fs::not_a_directory, "path exists and is not a directory"},
        {who, t.link_to_file, "", 0, fs::not_a_directory, "path exists and is not a directory"},
        {who, t.missing + "/x", "", ENOENT, fs::no_such_entry, ""},
        {who, t.below_file, "", ENOTDIR, fs::not_a_directory, ""},
        // mkdir refuses the link, and is_directory cannot follow it.
        {"ketra::filesystem::is_directory", t.dangling, "", ENOENT, fs::no_such_entry, ""},
    };
    for (const expected_error& e : errors) {
        SCOPED_TRACE(e.path1);
        EXPECT_EQ("", error_mismatch([&] { fs::create_directory(native_path(e.path1)); }, e));
    }
    EXPECT_EQ(entry_tree::file_content, read_file(t.file));
    EXPECT_FALSE(lexists(t.missing));
}

// ---- remove ----------------------------------------------------------------------

TEST(Remove, RemovesOneEntryAndNeverFollowsLinks) {
    entry_tree t;
    const std::string empty_dir = t.scratch / "empty_dir";
    test_support::make_dir(empty_dir);

    EXPECT_FALSE(fs::remove(native_path(t.missing)));
    EXPECT_FALSE(fs::remove(native_path(t.below_file)));
    for (const std::string& p : {t.link_to_file, t.link_to_dir, t.dangling, empty_dir, t.file}) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(fs::remove(native_path(p)));
        EXPECT_FALSE(lexists(p));
    }
    // The link's target and its contents are untouched.
    EXPECT_TRUE(lexists(t.dir + "/inside"));
    EXPECT_FALSE(lexists(t.missing)); // the dangling link was not followed
}

TEST(Remove, NonEmptyDirectoryThrows) {
    entry_tree t;
    EXPECT_EQ("", error_mismatch([&] { fs::remove(native_path(t.dir)); },
                                 {"ketra::filesystem::remove", t.dir, "", ENOTEMPTY,
                                  fs::directory_not_empty, ""}));
    EXPECT_TRUE(lexists(t.dir + "/inside"));
}

// ---- rename ----------------------------------------------------------------------

TEST(Rename, MovesAnEntry) {
    entry_tree t;
    const std::string moved_file = t.scratch / "moved_file";
    const std::string moved_dir = t.scratch / "moved_dir";
    fs::rename(native_path(t.file), native_path(moved_file));
    fs::rename(native_path(t.dir), native_path(moved_dir));
    EXPECT_FALSE(lexists(t.file));
    EXPECT_EQ(entry_tree::file_content, read_file(moved_file));
    EXPECT_TRUE(lexists(moved_dir + "/inside"));
}

TEST(Rename, DanglingLinkAsTargetIsReplaced) {
    entry_tree t;
    fs::rename(native_path(t.file), native_path(t.dangling));
    EXPECT_TRUE(S_ISREG(lstat_of(t.dangling).st_mode));
    EXPECT_EQ(entry_tree::file_content, read_file(t.dangling));
    EXPECT_FALSE(lexists(t.file));
    EXPECT_FALSE(lexists(t.missing));
}

// A second thread keeps taking the place of a dangling link at the target
// with a file of its own, created exclusively, while the main thread renames
// onto the link. Whenever the other thread's creation succeeded, its file
// must be the one at the target afterwards: the rename replaces the dangling
// link only, never what appears in its place.
TEST(Rename, OntoADanglingLinkNeverReplacesAFileCreatedThere) {
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2)
        GTEST_SKIP() << "the race needs two processors";
    test_support::scratch_dir s;
    const std::string from = s / "from";
    const std::string to = s / "to";
    const fs::path from_path = native_path(from);
    const fs::path to_path = native_path(to);
    std::atomic<int> round{0};
    std::atomic<int> done{0};
    std::atomic<bool> created{false};
    std::atomic<bool> stop{false};
    std::thread other([&] {
        for (int k = 1;; ++k) {
            while (round.load() < k)
                if (stop.load())
                    return;
            for (int spin = 0; spin < (k * 131) % 2000; ++spin)
                std::atomic_signal_fence(std::memory_order_seq_cst);
            // Take the dangling link's place with a file of its own.
            if (::unlink(to.c_str()) == 0) {
                const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    created = ::write(fd, "theirs", 6) == 6;
                    ::close(fd);
                }
            }
            ++done;
        }
    });
    int both = 0;
    int renamed = 0;
    for (int k = 1; k <= 3000; ++k) {
        ::unlink(to.c_str());
        ::unlink(from.c_str());
        test_support::write_file(from, "ours");
        test_support::make_symlink(s / "nowhere", to);
        created = false;
        ++round;
        bool ok = true;
        try {
            fs::rename(from_path, to_path);
        } catch (const fs::filesystem_error&) {
            ok = false;
        }
        while (done.load() < k) {
        }
        renamed += ok;
        if (created && read_file(to) != "theirs")
            ++both;
    }
    stop = true;
    other.join();
    EXPECT_EQ(0, both) << "a file created at the target was replaced";
    EXPECT_GT(renamed, 0);
}

TEST(Rename, Failures) {
    entry_tree t;
    const std::string other = t.scratch / "other";
    test_support::write_file(other, "other");
    const std::string who = "ketra::filesystem::rename";
    const expected_error errors[] = {
        // An existing target of any kind is refused.
        {who, t.file, other, EEXIST, fs::entry_exists, ""},
        {who, t.file, t.dir, EEXIST, fs::entry_exists, ""},
        {who, t.file, t.link_to_dir, EEXIST, fs::entry_exists, ""},
        {who, t.dir, t.file, EEXIST, fs::entry_exists, ""},
        {who, t.file, t.file, EEXIST, fs::entry_exists, ""},
        {who, t.missing, t.scratch / "new", ENOENT, fs::no_such_entry, ""},
        {who, t.file, t.missing + "/x", ENOENT, fs::no_such_entry, ""},
        // A directory cannot move into itself.
        {who, t.dir, t.dir + "/sub", EINVAL, fs::unmapped_system_failure, ""},
    };
    for (const expected_error& e : errors) {
        SCOPED_TRACE(e.path1 + " -> " + e.path2);
        EXPECT_EQ(
            "", error_mismatch([&] { fs::rename(native_path(e.path1), native_path(e.path2)); }, e));
    }
    EXPECT_EQ(entry_tree::file_content, read_file(t.file));
    EXPECT_EQ("other", read_file(other));
    EXPECT_TRUE(lexists(t.dir + "/inside"));
    EXPECT_TRUE(S_ISLNK(lstat_of(t.link_to_dir).st_mode));
    EXPECT_FALSE(lexists(t.scratch / "new"));
}

// A second thread keeps creating the target exclusively while the main thread
// renames onto it. Each round exactly one of them may win: if both do, the
// rename replaced a target that appeared after its existence test.
TEST(Rename, TargetAppearingAfterTheExistenceTestIsNotReplaced) {
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2)
        GTEST_SKIP() << "the race needs two processors";
    test_support::scratch_dir s;
    const std::string from = s / "from";
    const std::string to = s / "to";
    const fs::path from_path = native_path(from);
    const fs::path to_path = native_path(to);

    std::atomic<int> round{0};
    std::atomic<int> finished{0};
    std::atomic<bool> created{false};
    std::atomic<bool> stop{false};
    // How long the creator waits after the start of a round, in spin steps.
    // It is steered towards the point where either side wins half of the
    // rounds, which is where the creation meets the rename call, and jittered
    // around it.
    std::atomic<int> delay{0};

    std::thread creator([&] {
        for (int k = 1;; ++k) {
            while (round.load() < k)
                if (stop.load())
                    return;
            const int d = delay.load();
            const int steps = d - d / 4 + (k * 37) % (d / 2 + 1);
            for (volatile int i = 0; i < steps; i = i + 1) {
            }
            const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            created.store(fd >= 0);
            if (fd >= 0)
                ::close(fd);
            finished.store(k);
        }
    });

    int renamed_rounds = 0;
    int refused_rounds = 0;
    int clobbered_rounds = 0;
    int wrong_refusals = 0;
    int window_balance = 0; // renames less refusals in the current window
    // At least 1 000 rounds, and on until both sides have won often enough,
    // within a time limit that a loaded machine also meets.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto raced = [&] { return renamed_rounds > 100 && refused_rounds > 100; };
    for (int k = 1;
         (k <= 1000 || !raced()) && k <= 50000 && std::chrono::steady_clock::now() < deadline;
         ++k) {
        ::unlink(to.c_str());
        test_support::write_file(from, "mine");
        round.store(k);
        bool renamed = false;
        try {
            fs::rename(from_path, to_path);
            renamed = true;
        } catch (const fs::filesystem_error& e) {
            if (e.system_code() != EEXIST)
                ++wrong_refusals;
        }
        while (finished.load() < k) {
        }
        if (renamed && created.load())
            ++clobbered_rounds;
        (renamed ? renamed_rounds : refused_rounds) += 1;
        window_balance += renamed ? 1 : -1;
        if (k % 16 == 0) {
            const int d = delay.load();
            delay.store(window_balance < 0 ? d + d / 4 + 1 : d - d / 5);
            window_balance = 0;
        }
    }
    stop.store(true);
    creator.join();

    EXPECT_EQ(0, clobbered_rounds) << "of " << renamed_rounds << " renames";
    EXPECT_EQ(0, wrong_refusals) << "refusals without EEXIST";
    // Both sides must have won often, or the race was not run.
    EXPECT_GT(renamed_rounds, 100);
    EXPECT_GT(refused_rounds, 100);
}

// ---- last_write_time (setting) -----------------------------------------------------

TEST(SetLastWriteTime, ChangesOnlyTheModificationTime) {
    entry_tree t;
    struct timespec before[2] = {{1111111111, 0}, {1222222222, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, t.file.c_str(), before, 0));

    fs::last_write_time(native_path(t.link_to_file), 1333333333); // follows the link
    const struct stat st = lstat_of(t.file);
    EXPECT_EQ(1333333333, st.st_mtime);
    EXPECT_EQ(1111111111, st.st_atime);
    EXPECT_EQ(1333333333, fs::last_write_time(native_path(t.file)));

    EXPECT_EQ("", error_mismatch([&] { fs::last_write_time(native_path(t.missing), 1); },
                                 {"ketra::filesystem::last_write_time", t.missing, "", ENOENT,
                                  fs::no_such_entry, ""}));
}

// Seconds beyond 2^31 survive the way in and out: time_t is 64 bits wide on every host,
// 32-bit ones included.
TEST(SetLastWriteTime, TimesAfter2038ReadBackExactly) {
    entry_tree t;
    for (const std::int64_t when : {std::int64_t(1) << 31, std::int64_t(4102444800)}) {
        SCOPED_TRACE(when); // 2038-01-19 03:14:08 and 2100-01-01 00:00:00 UTC
        fs::last_write_time(native_path(t.file), static_cast<std::time_t>(when));
        EXPECT_EQ(when, static_cast<std::int64_t>(lstat_of(t.file).st_mtime));
        EXPECT_EQ(when, static_cast<std::int64_t>(fs::last_write_time(native_path(t.file))));
    }
}

// ---- copy_file -----------------------------------------------------------------------

TEST(CopyFile, CopiesContentAndPermissionBits) {
    test_support::scratch_dir s;
    const mode_t mask = current_umask();
    struct row {
        std::size_t size;
        mode_t mode;
    };
    const row rows[] = {{0, 0644},     {1, 0600},     {32767, 0755},
                        {32768, 0640}, {32769, 0777}, {3 * 32768 + 5, 0604}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.size);
        const std::string from = s / ("from" + std::to_string(r.size));
        const std::string to = s / ("to" + std::to_string(r.size));
        const std::string content = pattern(r.size);
        test_support::write_file(from, content);
        ASSERT_EQ(0, ::chmod(from.c_str(), r.mode));

        fs::copy_file(native_path(from), native_path(to));
        EXPECT_TRUE(read_file(to) == content);
        const struct stat st = lstat_of(to);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(r.mode & ~mask, st.st_mode & 07777);
    }
}

TEST(CopyFile, Failures) {
    entry_tree t;
    const std::string other = t.scratch / "other";
    test_support::write_file(other, "other");
    const std::string from_dir_target = t.scratch / "from_dir";
    const std::string who = "ketra::filesystem::copy_file";
    struct row {
        expected_error error;
        bool target_left; // whether the target exists afterwards
    };
    const row rows[] = {
        // The target is created, then the first read fails.
        {{who, t.dir, from_dir_target, EISDIR, fs::is_a_directory, ""}, true},
        // An existing target of any kind is left alone.
        {{who, t.file, other, EEXIST, fs::entry_exists, ""}, true},
        {{who, t.file, t.dir, EEXIST, fs::entry_exists, ""}, true},
        {{who, t.file, t.dangling, EEXIST, fs::entry_exists, ""}, true},
        {{who, t.missing, t.scratch / "new1", ENOENT, fs::no_such_entry, ""}, false},
        {{who, t.dangling, t.scratch / "new2", ENOENT, fs::no_such_entry, ""}, false},
        {{who, t.file, t.missing + "/x", ENOENT, fs::no_such_entry, ""}, false},
    };
    const int fds_before = test_support::count_open_fds();
    for (const row& r : rows) {
        const expected_error& e = r.error;
        SCOPED_TRACE(e.path1 + " -> " + e.path2);
        EXPECT_EQ("", error_mismatch(
                          [&] { fs::copy_file(native_path(e.path1), native_path(e.path2)); }, e));
        EXPECT_EQ(r.target_left, lexists(e.path2));
    }
    EXPECT_EQ(fds_before, test_support::count_open_fds());

    EXPECT_EQ("", read_file(from_dir_target));
    EXPECT_EQ("other", read_file(other));
    EXPECT_TRUE(S_ISLNK(lstat_of(t.dangling).st_mode));
    EXPECT_FALSE(lexists(t.missing));
}

// A copy is a new file of whoever makes it: never set-user-ID or
// set-group-ID, whoever owns the source; the other bits are the source's.
TEST(CopyFile, NeverGivesTheTargetSetIdBits) {
    test_support::scratch_dir s;
    const mode_t mask = current_umask();
    const struct {
        mode_t source;
        mode_t target;
    } rows[] = {{06755, 0755}, {04700, 0700}, {02750, 0750}, {01777, 01777}, {07777, 01777}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.source));
        const std::string from = s / ("from" + std::to_string(r.source));
        const std::string to = s / ("to" + std::to_string(r.source));
        test_support::write_file(from, "#!/bin/sh\n");
        ASSERT_EQ(0, ::chmod(from.c_str(), r.source));
        if ((lstat_of(from).st_mode & 07777) != r.source)
            continue; // the file system does not keep these bits
        fs::copy_file(native_path(from), native_path(to));
        EXPECT_EQ(r.target & ~mask, lstat_of(to).st_mode & 07777);
    }
}

// A FIFO, a socket and devices are refused at once with EINVAL, before the
// target is created: a FIFO with no writer would block forever, /dev/zero
// never ends. Run in a child with an alarm, so that a hang fails the test.
TEST(CopyFile, RefusesSourcesThatAreNotRegularFiles) {
    test_support::scratch_dir s;
    const std::string fifo = s / "fifo";
    const std::string sock = s / "sock";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    const int sfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sfd, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(0, ::bind(sfd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr));
    const std::string sources[] = {fifo, sock, "/dev/zero", "/dev/null"};
    const int rc = test_support::run_in_child([&] {
        ::alarm(10);
        const int fds_before = test_support::count_open_fds();
        int failed = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::string to = s / ("copy" + std::to_string(i));
            const std::string diff =
                error_mismatch([&] { fs::copy_file(native_path(sources[i]), native_path(to)); },
                               {"ketra::filesystem::copy_file", sources[i], to, EINVAL,
                                fs::unmapped_system_failure, ""});
            failed |= test_support::child_status(diff.empty() ? diff : sources[i] + ": " + diff);
            if (lexists(to))
                failed |= 2;
        }
        if (test_support::count_open_fds() != fds_before)
            failed |= 4;
        return failed;
    });
    ::close(sfd);
    EXPECT_EQ(0, rc) << "1: wrong exception (see stderr), 2: a target was created, 4: a "
                        "descriptor leaked, 270: the copy hung";
}

// A write that fails part-way: the file size limit lets the second block in
// only partly, the write of its remainder fails with EFBIG.
TEST(CopyFile, FailedWriteLeavesPartialTargetAndNoDescriptor) {
    test_support::scratch_dir s;
    const std::string from = s / "from";
    const std::string to = s / "to";
    const std::string content = pattern(3 * 32768);
    test_support::write_file(from, content);
    const rlim_t limit = 40000;

    const int rc = test_support::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {};
        ::getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return 10;
        const int fds_before = test_support::count_open_fds();
        const std::string diff = error_mismatch(
            [&] { fs::copy_file(native_path(from), native_path(to)); },
            {"ketra::filesystem::copy_file", from, to, EFBIG, fs::unmapped_system_failure, ""});
        if (const int status = test_support::child_status(diff))
            return status;
        return test_support::count_open_fds() == fds_before ? 0 : 2;
    });
    ASSERT_EQ(0, rc) << "1: wrong exception, 2: a descriptor leaked, 10: setrlimit";
    EXPECT_TRUE(read_file(to) == content.substr(0, limit));
}

// A copy onto a file system that fills up part-way: a small tmpfs mounted in
// a mount namespace of the child's own (root only; skipped elsewhere).
TEST(CopyFile, RunningOutOfSpaceLeavesPartialTarget) {
    test_support::scratch_dir s;
    const std::string from = s / "from";
    const std::string small = s / "small";
    const std::string to = small + "/to";
    const std::string content = pattern(8 * 32768);
    test_support::write_file(from, content);
    test_support::make_dir(small);

    const int rc = test_support::run_with_tmpfs(small, "size=64k", [&] {
        const int fds_before = test_support::count_open_fds();
        const std::string diff = error_mismatch(
            [&] { fs::copy_file(native_path(from), native_path(to)); },
            {"ketra::filesystem::copy_file", from, to, ENOSPC, fs::no_space_left, ""});
        if (const int status = test_support::child_status(diff))
            return status;
        if (test_support::count_open_fds() != fds_before)
            return 2;
        // What was written before the space ran out stays, unchanged.
        const std::string partial = read_file(to);
        if (partial.empty() || partial.size() >= content.size() ||
            partial != content.substr(0, partial.size()))
            return 3;
        return 0;
    });
    if (rc == test_support::cannot_mount)
        GTEST_SKIP() << "cannot mount a small file system here";
    ASSERT_EQ(0, rc) << "1: wrong exception, 2: a descriptor leaked, 3: partial target wrong";
}

// A source on another file system (a tmpfs of the child's own): the kernel
// may decline to copy between the two, and every byte arrives either way.
TEST(CopyFile, SourceOnAnotherFileSystem) {
    test_support::scratch_dir s;
    const std::string other = s / "other";
    test_support::make_dir(other);
    const mode_t mask = current_umask();
    const int rc = test_support::run_with_tmpfs(other, "size=1m", [&] {
        int failed = 0;
        for (const std::size_t size :
             {std::size_t(0), std::size_t(1), std::size_t(32769), std::size_t(100000)}) {
            const std::string from = other + "/from" + std::to_string(size);
            const std::string to = s / ("to" + std::to_string(size));
            const std::string content = pattern(size);
            test_support::write_file(from, content, 0640);
            ::chmod(from.c_str(), 0640);
            fs::copy_file(native_path(from), native_path(to));
            struct stat st {};
            if (read_file(to) != content || ::lstat(to.c_str(), &st) != 0 ||
                (st.st_mode & 07777) != (0640 & ~mask))
                failed = 1;
        }
        return failed;
    });
    if (rc == test_support::cannot_mount)
        GTEST_SKIP() << "cannot mount a file system here";
    EXPECT_EQ(0, rc) << "a copy differs from its source";
}

// Most files in /proc report a size of 0 and hold text that is made when it
// is read: all of it is copied.
TEST(CopyFile, FileInProcIsCopiedInFull) {
    const std::string from = "/proc/self/cmdline";
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0)
        GTEST_SKIP() << "no /proc";
    EXPECT_EQ(0, st.st_size) << "a file that does report its size proves nothing here";
    test_support::scratch_dir s;
    const std::string to = s / "cmdline";
    fs::copy_file(native_path(from), native_path(to));
    const std::string copied = read_file(to);
    EXPECT_FALSE(copied.empty());
    EXPECT_EQ(read_file(from), copied);
}

// A sparse file a little over 2 GiB, beyond what an offset of 32 bits
// reaches: every part arrives where it belongs. On a tmpfs of the child's
// own, so that neither file costs any disk.
TEST(CopyFile, SparseFileBeyondTwoGiB) {
    test_support::scratch_dir s;
    const std::string big = s / "big";
    test_support::make_dir(big);
    const off_t two_gib = off_t(1) << 31;
    const struct {
        off_t at;
        char mark;
    } marks[] = {{0, 'a'}, {two_gib - 1, 'b'}, {two_gib, 'c'}, {two_gib + 4098, 'd'}};
    const off_t size = two_gib + 4099;
    const int rc = test_support::run_with_tmpfs(big, "size=3g", [&] {
        const std::string from = big + "/from";
        const std::string to = big + "/to";
        const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return 10;
        for (const auto& m : marks)
            if (::pwrite(fd, &m.mark, 1, m.at) != 1)
                return 10;
        ::close(fd);
        fs::copy_file(native_path(from), native_path(to));
        struct stat st {};
        if (::stat(to.c_str(), &st) != 0 || st.st_size != size)
            return 1;
        const int in = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
        int failed = 0;
        for (const auto& m : marks) {
            char got = '?';
            if (::pread(in, &got, 1, m.at) != 1 || got != m.mark)
                failed = 2;
            // The byte after it is a hole, unless it is the next mark or the end.
            if (m.at + 1 != two_gib && m.at + 1 < size &&
                (::pread(in, &got, 1, m.at + 1) != 1 || got != '\0'))
                failed = 2;
        }
        ::close(in);
        return failed;
    });
    if (rc == test_support::cannot_mount)
        GTEST_SKIP() << "cannot mount a file system here";
    EXPECT_EQ(0, rc) << "1: wrong size, 2: a mark is not where it belongs, 10: set-up";
}

// A signal handler installed without SA_RESTART runs every 100 µs while
// large files are copied, so that the kernel copy is interrupted again and
// again: every copy succeeds, exact. In a child, whose timer and handler end
// with it.
TEST(CopyFile, SignalsWithoutRestartDoNotFailACopy) {
    test_support::scratch_dir s;
    const std::string from = s / "from";
    const std::string content = pattern(std::size_t(64) << 20);
    test_support::write_file(from, content);
    const int copies = 4;
    const int rc = test_support::run_in_child([&] {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sa.sa_flags = 0; // no SA_RESTART
        sigemptyset(&sa.sa_mask);
        if (::sigaction(SIGALRM, &sa, nullptr) != 0)
            return 10;
        const struct itimerval every = {{0, 100}, {0, 100}};
        if (::setitimer(ITIMER_REAL, &every, nullptr) != 0)
            return 10;
        int failed = 0;
        for (int i = 0; i < copies; ++i) {
            try {
                fs::copy_file(native_path(from), native_path(s / ("copy" + std::to_string(i))));
                fs::copy_file_atomic(native_path(from),
                                     native_path(s / ("atomic" + std::to_string(i))));
            } catch (const fs::filesystem_error& e) {
                std::fprintf(stderr, "%s\n", e.what());
                failed = 1;
            }
        }
        const struct itimerval stop = {};
        ::setitimer(ITIMER_REAL, &stop, nullptr);
        return failed;
    });
    EXPECT_EQ(0, rc) << "1: a copy failed (see stderr), 10: set-up";
    for (int i = 0; i < copies && rc == 0; ++i) {
        EXPECT_TRUE(read_file(s / ("copy" + std::to_string(i))) == content);
        EXPECT_TRUE(read_file(s / ("atomic" + std::to_string(i))) == content);
    }
}

// Files with holes, at the start, inside, at the end, or nothing but a hole:
// copy_file and copy_file_atomic give the copy the same bytes and length, and
// leave its holes unwritten, so that it has no more blocks than its source
// (and a little slack, for what a file system allocates of its own accord).
TEST(CopyFile, KeepsTheHolesOfTheSource) {
    const off_t mib = off_t(1) << 20;
    const off_t size = 32 * mib;
    const std::size_t extent = 64 * 1024;
    const struct {
        const char* name;
        std::vector<off_t> data; // where extents of data begin
    } layouts[] = {
        {"holes around data", {8 * mib}},
        {"a hole between data", {0, size - off_t(extent)}},
        {"extents and a hole at the end", {0, 12 * mib, 20 * mib + 4096}},
        {"only a hole", {}},
    };
    const std::function<void(const std::string&, const std::string&)> copies[] = {
        [](const std::string& from, const std::string& to) {
            fs::copy_file(native_path(from), native_path(to));
        },
        [](const std::string& from, const std::string& to) {
            fs::copy_file_atomic(native_path(from), native_path(to));
        },
    };
    test_support::scratch_dir s;
    for (const auto& layout : layouts) {
        const std::string from = s / "from";
        const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::ftruncate(fd, size));
        for (const off_t at : layout.data) {
            const std::string bytes = pattern(extent, static_cast<unsigned>(at / mib));
            ASSERT_EQ(static_cast<ssize_t>(extent), ::pwrite(fd, bytes.data(), extent, at));
        }
        ::close(fd);
        const struct stat source = lstat_of(from);
        if (source.st_blocks * 512 >= source.st_size)
            GTEST_SKIP() << "the scratch file system does not keep holes";
        const std::string content = read_file(from);
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(std::string(layout.name) +
                         (i == 0 ? ", copy_file" : ", copy_file_atomic"));
            const std::string to = s / "to";
            ::unlink(to.c_str());
            copies[i](from, to);
            const struct stat copy = lstat_of(to);
            EXPECT_EQ(copy.st_size, size);
            EXPECT_TRUE(read_file(to) == content);
            EXPECT_LE(copy.st_blocks, source.st_blocks + 64)
                << "the source has " << source.st_blocks << " blocks of 512 bytes";
        }
    }
}

// ---- permission failures -------------------------------------------------------------

// Run as an unprivileged user in a directory it may read but not write, and
// from one it may write into one it may not search.
TEST(ModifyingOperations, PermissionFailures) {
    test_support::shared_scratch_dir s;
    const std::string ro = s / "ro";
    test_support::make_dir(ro, 0755);
    const std::string f = ro + "/f";
    const std::string secret = ro + "/secret";
    test_support::write_file(f, "f", 0644);
    test_support::write_file(secret, "s", 0600);
    const std::string copy = s / "copy";
    const std::string rw = s / "rw";
    test_support::make_dir(rw, 0777);
    const std::string mine = rw + "/mine";
    test_support::write_file(mine, "m", 0666);
    const std::string closed = s / "closed";
    test_support::make_dir(closed, 0700);

    struct row {
        std::function<void()> op;
        expected_error error;
    };
    const std::vector<row> rows = {
        {[&] { fs::create_directory(native_path(ro + "/new")); },
         {"ketra::filesystem::create_directory", ro + "/new", "", EACCES, fs::access_denied, ""}},
        {[&] { fs::remove(native_path(f)); },
         {"ketra::filesystem::remove", f, "", EACCES, fs::access_denied, ""}},
        {[&] { fs::rename(native_path(f), native_path(ro + "/g")); },
         {"ketra::filesystem::rename", f, ro + "/g", EACCES, fs::access_denied, ""}},
        // The target's directory cannot be searched: that is the cause, not
        // an entry that might be there.
        {[&] { fs::rename(native_path(mine), native_path(closed + "/g")); },
         {"ketra::filesystem::rename", mine, closed + "/g", EACCES, fs::access_denied, ""}},
        // stat succeeds; setting a time on a file of another owner does not.
        {[&] { fs::last_write_time(native_path(f), 1); },
         {"ketra::filesystem::last_write_time", f, "", EPERM, fs::unmapped_system_failure, ""}},
        // The source cannot be opened: no target is created.
        {[&] { fs::copy_file(native_path(secret), native_path(copy)); },
         {"ketra::filesystem::copy_file", secret, copy, EACCES, fs::access_denied, ""}},
        // The source is open when the target cannot be created.
        {[&] { fs::copy_file(native_path(f), native_path(ro + "/copy")); },
         {"ketra::filesystem::copy_file", f, ro + "/copy", EACCES, fs::access_denied, ""}},
    };
    const int rc = test_support::run_unprivileged([&] {
        const int fds_before = test_support::count_open_fds();
        int failed = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string diff = error_mismatch(rows[i].op, rows[i].error);
            failed |= test_support::child_status(
                diff.empty() ? diff : "row " + std::to_string(i) + ": " + diff);
        }
        if (test_support::count_open_fds() != fds_before)
            failed |= 2;
        return failed;
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(0, rc) << "bit 0: a row failed (see stderr), bit 1: a descriptor leaked";
    EXPECT_FALSE(lexists(copy));
    EXPECT_FALSE(lexists(ro + "/new"));
    EXPECT_TRUE(lexists(f));
    EXPECT_TRUE(lexists(mine));
}

// ---- resize_file ---------------------------------------------------------------

// Each size is applied to one file through the library and to a twin through
// the standard library; both end the same, through a link too. Refusals
// leave the entry as it was.
TEST(ResizeFile, AsTheStandardLibraryAndRefusals) {
    entry_tree t;
    const std::string twin = t.scratch / "twin";
    test_support::write_file(twin, entry_tree::file_content);
    const std::uintmax_t sizes[] = {12, 4, 1 << 20, 5};
    for (const std::uintmax_t size : sizes) {
        SCOPED_TRACE(size);
        fs::resize_file(native_path(t.link_to_file), size);
        std::filesystem::resize_file(twin, size);
        EXPECT_EQ(static_cast<off_t>(size), lstat_of(t.file).st_size);
        EXPECT_EQ(read_file(twin), read_file(t.file));
    }
    EXPECT_EQ(std::string("0123") + '\0', read_file(t.file));

    const std::string who = "ketra::filesystem::resize_file";
    const std::string fifo = t.scratch / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    struct row {
        std::string p;
        std::uintmax_t size;
        expected_error error;
    };
    const row rows[] = {
        {t.dir, 0, {who, t.dir, "", EISDIR, fs::is_a_directory, ""}},
        {fifo, 0, {who, fifo, "", EINVAL, fs::unmapped_system_failure, ""}},
        {t.missing, 0, {who, t.missing, "", ENOENT, fs::no_such_entry, ""}},
        {t.dangling, 0, {who, t.dangling, "", ENOENT, fs::no_such_entry, ""}},
        {t.file, UINTMAX_MAX, {who, t.file, "", EINVAL, fs::unmapped_system_failure, ""}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.p);
        EXPECT_EQ("", error_mismatch([&] { fs::resize_file(native_path(r.p), r.size); }, r.error));
        fs::error err;
        fs::resize_file(native_path(r.p), r.size, err);
        ASSERT_TRUE(err);
        test_support::expect_same_failure(
            err, *test_support::caught_error([&] { fs::resize_file(native_path(r.p), r.size); }));
    }
    EXPECT_EQ(5, lstat_of(t.file).st_size);
    EXPECT_FALSE(lexists(t.missing));
}
