// last_write_time_ns, reading and setting: nanoseconds kept where the file
// system stores them, the access time untouched, and the failures.

#include "entry_tree.hpp"

#include "filesystem/operations.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace fs = ketra::filesystem;
using test_support::entry_tree;
using test_support::error_mismatch;
using test_support::expected_error;
using test_support::native_path;

namespace {

struct stat stat_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(p.c_str(), &st)) << p << ": " << std::strerror(errno);
    return st;
}

// Sets both times of p with plain utimensat; false when the system refuses.
bool set_times(const std::string& p, struct timespec atime, struct timespec mtime) {
    const struct timespec times[2] = {atime, mtime};
    return ::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0;
}

// Whether the file system under dir keeps the modification time t exactly.
bool keeps(const std::string& dir, struct timespec t) {
    const std::string probe = dir + "/probe";
    test_support::write_file(probe);
    const bool kept = set_times(probe, t, t) && stat_of(probe).st_mtim.tv_sec == t.tv_sec &&
                      stat_of(probe).st_mtim.tv_nsec == t.tv_nsec;
    ::unlink(probe.c_str());
    return kept;
}

constexpr std::int64_t ns_per_s = 1000000000;

} // namespace

// Set through the library, read back with stat and through the library; the
// access time set before stays as it was.
TEST(LastWriteTimeNs, RoundTripLeavesTheAccessTime) {
    entry_tree t;
    if (!keeps(t.scratch.str(), {1, 123456789}))
        GTEST_SKIP() << "the file system does not store nanoseconds";
    const struct timespec atime = {1111111111, 222222222};
    const std::int64_t times[] = {
        0,
        1,
        1234567890123456789,             // 2009, every digit significant
        1700000000 * ns_per_s + 1,       // one nanosecond past a second
        -1,                              // the last nanosecond before the epoch
        -1500000000,                     // 1.5 s before it
        INT64_MAX / ns_per_s * ns_per_s, // the last whole second of the range, 2262
    };
    int checked = 0;
    for (const std::int64_t ns : times) {
        SCOPED_TRACE(ns);
        const std::int64_t sec = ns >= 0 ? ns / ns_per_s : (ns + 1) / ns_per_s - 1;
        if (!keeps(t.scratch.str(), {sec, static_cast<long>(ns - sec * ns_per_s)}))
            continue; // beyond what this file system stores
        ASSERT_TRUE(set_times(t.file, atime, {0, 0}));
        fs::last_write_time_ns(native_path(t.file), ns);
        const struct stat st = stat_of(t.file);
        EXPECT_EQ(sec, st.st_mtim.tv_sec);
        EXPECT_EQ(ns - sec * ns_per_s, st.st_mtim.tv_nsec);
        EXPECT_EQ(atime.tv_sec, st.st_atim.tv_sec);
        EXPECT_EQ(atime.tv_nsec, st.st_atim.tv_nsec);
        EXPECT_EQ(ns, fs::last_write_time_ns(native_path(t.file)));
        EXPECT_EQ(sec, fs::last_write_time(native_path(t.file)));
        ++checked;
    }
    EXPECT_GE(checked, 4) << "the four times from 1970 to 2023 were not all kept";
}

TEST(LastWriteTimeNs, FollowsSymbolicLinks) {
    entry_tree t;
    if (!keeps(t.scratch.str(), {1, 123456789}))
        GTEST_SKIP() << "the file system does not store nanoseconds";
    const std::int64_t ns = 1600000000 * ns_per_s + 987654321;
    fs::last_write_time_ns(native_path(t.link_to_file), ns);
    EXPECT_EQ(987654321, stat_of(t.file).st_mtim.tv_nsec);
    EXPECT_EQ(ns, fs::last_write_time_ns(native_path(t.link_to_file)));
    EXPECT_EQ(ns, fs::last_write_time_ns(native_path(t.file)));
    struct stat link {};
    ASSERT_EQ(0, ::lstat(t.link_to_file.c_str(), &link));
    EXPECT_NE(ns / ns_per_s, link.st_mtim.tv_sec);
}

namespace {

constexpr std::int64_t max_sec = INT64_MAX / ns_per_s; // 9223372036, in 2262

// Times just beyond either end of the 64-bit nanosecond range, and the
// range's last and first nanoseconds; the times beyond it are spelled
// without reaching past the range in the test's own arithmetic.
const struct timespec beyond_range[] = {
    {max_sec, INT64_MAX % ns_per_s + 1}, {max_sec + 1, 0},  {INT64_MAX, 999999999},
    {-max_sec - 1, 145224191},           {-max_sec - 2, 0}, {INT64_MIN, 0}};
const struct timespec range_ends[] = {{max_sec, INT64_MAX % ns_per_s}, {-max_sec - 1, 145224192}};

std::int64_t range_end_near(const struct timespec& t) {
    return t.tv_sec > 0 ? INT64_MAX : INT64_MIN;
}

} // namespace

// Times on either side of the 64-bit nanosecond range are reported by the
// free function, and saturate in the status record; neither wraps around.
TEST(LastWriteTimeNs, TimesBeyondTheRange) {
    entry_tree t;
    int checked = 0;
    for (const struct timespec& b : beyond_range) {
        SCOPED_TRACE(b.tv_sec);
        if (!keeps(t.scratch.str(), b))
            continue;
        ASSERT_TRUE(set_times(t.file, b, b));
        EXPECT_EQ("", error_mismatch([&] { fs::last_write_time_ns(native_path(t.file)); },
                                     {"ketra::filesystem::last_write_time", t.file, "", EOVERFLOW,
                                      fs::unmapped_system_failure, ""}));
        EXPECT_EQ(range_end_near(b), fs::status(native_path(t.file)).last_write_time_ns());
        ++checked;
    }
    // The last and first nanoseconds of the range, where kept, are read.
    for (const struct timespec& e : range_ends) {
        SCOPED_TRACE(e.tv_sec);
        if (!keeps(t.scratch.str(), e))
            continue;
        ASSERT_TRUE(set_times(t.file, e, e));
        EXPECT_EQ(range_end_near(e), fs::last_write_time_ns(native_path(t.file)));
        EXPECT_EQ(range_end_near(e), fs::status(native_path(t.file)).last_write_time_ns());
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "the file system keeps no time near the range's ends";
}

// A record made by its constructor converts as one read from a file, on
// any file system.
TEST(LastWriteTimeNs, RecordsSaturateBeyondTheRange) {
    const auto record_ns = [](const struct timespec& t) {
        return fs::file_status(fs::file_type::regular, 0644, 0, t.tv_sec, t.tv_nsec, 0, 0, 1)
            .last_write_time_ns();
    };
    for (const struct timespec& t : beyond_range)
        EXPECT_EQ(range_end_near(t), record_ns(t)) << t.tv_sec;
    for (const struct timespec& t : range_ends)
        EXPECT_EQ(range_end_near(t), record_ns(t)) << t.tv_sec;
    EXPECT_EQ(-1, record_ns({-1, 999999999}));
    EXPECT_EQ(1234567890123456789, record_ns({1234567890, 123456789}));
}

TEST(LastWriteTimeNs, Failures) {
    entry_tree t;
    const std::string who = "ketra::filesystem::last_write_time";
    for (const std::string& p : {t.missing, t.dangling}) {
        SCOPED_TRACE(p);
        const expected_error e = {who, p, "", ENOENT, fs::no_such_entry, ""};
        EXPECT_EQ("", error_mismatch([&] { fs::last_write_time_ns(native_path(p)); }, e));
        EXPECT_EQ("", error_mismatch([&] { fs::last_write_time_ns(native_path(p), 1); }, e));
    }
    EXPECT_EQ("", error_mismatch([&] { fs::last_write_time_ns(native_path(t.below_file), 1); },
                                 {who, t.below_file, "", ENOTDIR, fs::not_a_directory, ""}));
}

// Run as an unprivileged user: setting a time on a file of another owner is
// refused, and the file keeps its times.
TEST(LastWriteTimeNs, PermissionFailures) {
    test_support::shared_scratch_dir s;
    const std::string theirs = s / "theirs";
    test_support::write_file(theirs, "t", 0666);
    ASSERT_TRUE(set_times(theirs, {1000, 0}, {2000, 0}));
    const int rc = test_support::run_unprivileged([&] {
        return test_support::child_status(
            error_mismatch([&] { fs::last_write_time_ns(native_path(theirs), 5 * ns_per_s); },
                           {"ketra::filesystem::last_write_time", theirs, "", EPERM,
                            fs::unmapped_system_failure, ""}));
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(0, rc);
    EXPECT_EQ(2000, stat_of(theirs).st_mtim.tv_sec);
    EXPECT_EQ(1000, stat_of(theirs).st_atim.tv_sec);
}
