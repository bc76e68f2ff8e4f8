// exists, symbolic_link_exists, is_directory, file_size, last_write_time and
// equivalent over one entry of each kind.

#include "entry_tree.hpp"
#include "typed_tree.hpp"

#include "filesystem/operations.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

namespace fs = ketra::filesystem;
using test_support::entry_tree;
using test_support::error_mismatch;
using test_support::expected_error;
using test_support::native_path;

namespace {

// Sets both times of p (plain POSIX), whole seconds.
void set_times(const std::string& p, std::time_t atime, std::time_t mtime) {
    struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), times, 0)) << std::strerror(errno);
}

} // namespace

TEST(StatusQueries, AnswerForEachKindOfEntry) {
    entry_tree t;
    const std::string loop = t.scratch / "loop";
    test_support::make_symlink(loop, loop);

    // is_directory's answer, or 0 for true / -1 for false.
    struct row {
        std::string name;
        bool exists;
        bool is_link;
        int is_dir_errno;
    };
    const row rows[] = {
        {t.file, true, false, -1},
        {t.dir, true, false, 0},
        {t.link_to_file, true, true, -1},
        {t.link_to_dir, true, true, 0},
        // Only ENOENT and ENOTDIR mean "not there"; a loop of links may be.
        {loop, true, true, ELOOP},
        {t.dangling, false, true, ENOENT},
        {t.missing, false, false, ENOENT},
        {t.below_file, false, false, ENOTDIR},
        {"", false, false, ENOENT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path p = native_path(r.name);
        EXPECT_EQ(r.exists, fs::exists(p));
        EXPECT_EQ(r.is_link, fs::symbolic_link_exists(p));
        if (r.is_dir_errno <= 0) {
            EXPECT_EQ(r.is_dir_errno == 0, fs::is_directory(p));
        } else {
            const fs::error_code code = r.is_dir_errno == ENOENT    ? fs::no_such_entry
                                        : r.is_dir_errno == ENOTDIR ? fs::not_a_directory
                                                                    : fs::unmapped_system_failure;
            EXPECT_EQ("", error_mismatch([&] { fs::is_directory(p); },
                                         {"ketra::filesystem::is_directory", r.name, "",
                                          r.is_dir_errno, code, ""}));
        }
    }
}

TEST(StatusQueries, EntryBelowAnUnsearchableDirectoryExists) {
    test_support::shared_scratch_dir s;
    const std::string locked = s / "locked";
    test_support::make_dir(locked, 0700);
    test_support::write_file(locked + "/inner");

    const int rc = test_support::run_unprivileged([&] {
        const fs::path p = native_path(locked + "/inner");
        // stat fails with EACCES: the entry may well be there.
        if (!fs::exists(p))
            return 1;
        if (fs::symbolic_link_exists(p))
            return 2;
        const std::string diff = error_mismatch(
            [&] { fs::is_directory(p); },
            {"ketra::filesystem::is_directory", p.string(), "", EACCES, fs::access_denied, ""});
        return test_support::child_status(diff, 3);
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(0, rc) << "1: exists false, 2: symbolic_link_exists true, 3: is_directory";
}

TEST(FileSize, SizesAndFailures) {
    entry_tree t;
    const std::string empty = t.scratch / "empty";
    test_support::write_file(empty);
    const std::int64_t ten = 10;

    EXPECT_EQ(0, fs::file_size(native_path(empty)));
    EXPECT_EQ(ten, fs::file_size(native_path(t.file)));
    EXPECT_EQ(ten, fs::file_size(native_path(t.link_to_file))); // the target's size

    const std::string who = "ketra::filesystem::file_size";
    const expected_error errors[] = {
        {who, t.dir, "", 0, fs::is_a_directory, "invalid: is a directory"},
        {who, t.link_to_dir, "", 0, fs::is_a_directory, "invalid: is a directory"},
        {who, t.missing, "", ENOENT, fs::no_such_entry, ""},
        {who, t.dangling, "", ENOENT, fs::no_such_entry, ""},
        {who, t.below_file, "", ENOTDIR, fs::not_a_directory, ""},
    };
    for (const expected_error& e : errors) {
        SCOPED_TRACE(e.path1);
        EXPECT_EQ("", error_mismatch([&] { fs::file_size(native_path(e.path1)); }, e));
    }
}

TEST(FileSize, SizeBeyond32BitsIsExact) {
    EXPECT_TRUE(fs::possible_large_file_size_support());
    test_support::scratch_dir s;
    const std::string big = s / "big";
    const std::int64_t five_gib = std::int64_t(5) << 30;
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const int rc = ::ftruncate(fd, static_cast<off_t>(five_gib + 3)); // sparse
    ::close(fd);
    ASSERT_EQ(0, rc) << std::strerror(errno);
    EXPECT_EQ(five_gib + 3, fs::file_size(native_path(big)));
}

TEST(LastWriteTime, ReadsModificationTime) {
    entry_tree t;
    set_times(t.file, 1000000000, 1234567890);
    EXPECT_EQ(1234567890, fs::last_write_time(native_path(t.file)));
    EXPECT_EQ(1234567890, fs::last_write_time(native_path(t.link_to_file)));
    EXPECT_EQ("", error_mismatch([&] { fs::last_write_time(native_path(t.missing)); },
                                 {"ketra::filesystem::last_write_time", t.missing, "", ENOENT,
                                  fs::no_such_entry, ""}));
}

TEST(Equivalent, ComparesTheEntriesNamed) {
    entry_tree t;
    const std::string hard_link = t.scratch / "hard_link";
    ASSERT_EQ(0, ::link(t.file.c_str(), hard_link.c_str()));
    // Same size and modification time, different file.
    const std::string twin = t.scratch / "twin";
    test_support::write_file(twin, entry_tree::file_content);
    set_times(t.file, 1000000000, 1234567890);
    set_times(twin, 1000000000, 1234567890);

    struct row {
        std::string a, b;
        bool same;
    };
    const row rows[] = {
        {t.file, t.file, true},
        {t.file, hard_link, true},
        {t.link_to_file, t.file, true},
        {t.dir, t.link_to_dir, true},
        {t.file, twin, false},
        {t.file, t.dir, false},
        // Exactly one side cannot be examined: false, no exception.
        {t.file, t.missing, false},
        {t.missing, t.file, false},
        {t.dangling, t.file, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.a + " / " + r.b);
        EXPECT_EQ(r.same, fs::equivalent(native_path(r.a), native_path(r.b)));
    }
}

TEST(Equivalent, BothMissingThrowsNamingTheFirstWithItsErrorNumber) {
    entry_tree t;
    const std::string who = "ketra::filesystem::equivalent";
    // The two calls fail with different numbers; the first one's is kept.
    EXPECT_EQ("", error_mismatch(
                      [&] { fs::equivalent(native_path(t.missing), native_path(t.below_file)); },
                      {who, t.missing, "", ENOENT, fs::no_such_entry, ""}));
    EXPECT_EQ("", error_mismatch(
                      [&] { fs::equivalent(native_path(t.below_file), native_path(t.missing)); },
                      {who, t.below_file, "", ENOTDIR, fs::not_a_directory, ""}));
}

// status() follows links, symlink_status() does not; a missing entry is a
// record of type not_found, not an exception.
TEST(StatusRecords, KindOfEveryEntry) {
    test_support::typed_tree t;
    for (const test_support::typed_entry& e : t.entries) {
        SCOPED_TRACE(e.name);
        const fs::path p = native_path(t.scratch / e.name);
        EXPECT_EQ(fs::symlink_status(p).type(), e.own);
        EXPECT_EQ(fs::status(p).type(), e.target);
    }
    const std::string missing[] = {t.scratch / "missing", t.scratch / "file/below", ""};
    for (const std::string& m : missing) {
        SCOPED_TRACE(m);
        for (const fs::file_status& s :
             {fs::status(native_path(m)), fs::symlink_status(native_path(m))}) {
            EXPECT_EQ(s.type(), fs::file_type::not_found);
            EXPECT_EQ(s.size(), 0);
            EXPECT_EQ(s.inode(), 0u);
            EXPECT_EQ(s.link_count(), 0u);
        }
    }
    const fs::file_status none;
    EXPECT_EQ(none.type(), fs::file_type::not_found);
    EXPECT_EQ(none.permissions(), 0u);
    EXPECT_EQ(none.last_write_time_ns(), 0);
    EXPECT_EQ(none.device(), 0u);
}

// Every field against the record the system gives.
TEST(StatusRecords, FieldsAreThoseOfTheEntry) {
    entry_tree t;
    ASSERT_EQ(0, ::chmod(t.file.c_str(), 04751));
    const std::string hard_link = t.scratch / "hard_link";
    ASSERT_EQ(0, ::link(t.file.c_str(), hard_link.c_str()));
    struct timespec times[2] = {{1000000000, 0}, {1234567890, 123456789}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, t.file.c_str(), times, 0));

    struct stat st;
    ASSERT_EQ(0, ::stat(t.file.c_str(), &st));
    for (const fs::file_status& s :
         {fs::status(native_path(t.file)), fs::status(native_path(t.link_to_file)),
          fs::symlink_status(native_path(hard_link))}) {
        EXPECT_EQ(s.type(), fs::file_type::regular);
        EXPECT_EQ(s.permissions(), 04751u);
        EXPECT_EQ(s.size(), 10);
        EXPECT_EQ(s.last_write_time(), 1234567890);
        EXPECT_EQ(s.last_write_time_ns(), INT64_C(1234567890123456789));
        EXPECT_EQ(s.device(), static_cast<std::uint64_t>(st.st_dev));
        EXPECT_EQ(s.inode(), static_cast<std::uint64_t>(st.st_ino));
        EXPECT_EQ(s.link_count(), 2u);
    }
    // The link itself: its own inode, its target's length as size.
    struct stat lst;
    ASSERT_EQ(0, ::lstat(t.link_to_file.c_str(), &lst));
    const fs::file_status link = fs::symlink_status(native_path(t.link_to_file));
    EXPECT_EQ(link.inode(), static_cast<std::uint64_t>(lst.st_ino));
    EXPECT_EQ(link.size(), static_cast<std::int64_t>(t.file.size()));
}

// There, missing, or cannot tell: an entry below a directory that cannot be
// searched throws, where exists() says "may be there".
TEST(StatusRecords, AFailureOtherThanMissingThrows) {
    test_support::shared_scratch_dir s;
    const std::string locked = s / "locked";
    test_support::make_dir(locked, 0700);
    test_support::write_file(locked + "/inner");
    const int rc = test_support::run_unprivileged([&] {
        const fs::path p = native_path(locked + "/inner");
        std::string diff;
        diff += error_mismatch([&] { fs::status(p); }, {"ketra::filesystem::status", p.string(), "",
                                                        EACCES, fs::access_denied, ""});
        diff += error_mismatch(
            [&] { fs::symlink_status(p); },
            {"ketra::filesystem::symlink_status", p.string(), "", EACCES, fs::access_denied, ""});
        return test_support::child_status(diff);
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(0, rc);

    // A loop of links is not "missing" either.
    const std::string loop = s / "loop";
    test_support::make_symlink(loop, loop);
    EXPECT_EQ("", error_mismatch([&] { fs::status(native_path(loop)); },
                                 {"ketra::filesystem::status", loop, "", ELOOP,
                                  fs::unmapped_system_failure, ""}));
    EXPECT_EQ(fs::symlink_status(native_path(loop)).type(), fs::file_type::symlink);
}

// ---- space ---------------------------------------------------------------------

// On a file system of its own that nothing else writes to, the figures are
// the standard library's exactly, and the capacity is the size it was
// mounted with.
TEST(Space, AsTheStandardLibraryOnAQuietFileSystem) {
    test_support::scratch_dir s;
    const std::string mnt = s / "mnt";
    test_support::make_dir(mnt);
    const int rc = test_support::run_with_tmpfs(mnt, "size=1m", [&] {
        test_support::write_file(mnt + "/f", std::string(10000, 'x'));
        const fs::space_info got = fs::space(native_path(mnt + "/f"));
        const std::filesystem::space_info want = std::filesystem::space(mnt + "/f");
        int failed = 0;
        if (got.capacity != want.capacity || got.free != want.free ||
            got.available != want.available)
            failed |= 1;
        if (got.capacity != 1 << 20 || got.free >= got.capacity)
            failed |= 2;
        return failed;
    });
    if (rc == test_support::cannot_mount)
        GTEST_SKIP() << "cannot mount a file system of the test's own";
    EXPECT_EQ(0, rc) << "bit 0: differs from the standard library, bit 1: not the mounted size";
}

TEST(Space, Refusals) {
    entry_tree t;
    const expected_error want = {"ketra::filesystem::space", t.missing, "", ENOENT,
                                 fs::no_such_entry,          ""};
    EXPECT_EQ("", error_mismatch([&] { fs::space(native_path(t.missing)); }, want));
    fs::error err;
    const fs::space_info none = fs::space(native_path(t.missing), err);
    ASSERT_TRUE(err);
    test_support::expect_same_failure(
        err, *test_support::caught_error([&] { fs::space(native_path(t.missing)); }));
    EXPECT_EQ(0u, none.capacity + none.free + none.available);
    fs::space(native_path(t.dir), err);
    EXPECT_FALSE(err);
}
