// permissions: the bits set, read back with plain stat, and the refusals.

#include "entry_tree.hpp"

#include "filesystem/operations.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using test_support::entry_tree;
using test_support::error_mismatch;
using test_support::expected_error;
using test_support::native_path;

using test_support::lstat_of;

namespace {

// Uses lstat, so a symbolic link reports its own mode, not its target's. The mask drops the file
// type: a regular file's 0100644 becomes 0644.
mode_t mode_of(const std::string& p) {
    return lstat_of(p).st_mode & 07777;
}

} // namespace

TEST(Permissions, BitsRoundTripOnFilesAndDirectories) {
    entry_tree t;
    // Mode 0 can be followed by the others because chmod and stat depend on ownership and on the
    // path to the entry, not on the entry's own permission bits.
    const unsigned modes[] = {0, 0400, 0644, 0700, 0751, 0777, 0123};
    for (const std::string& p : {t.file, t.dir}) {
        for (const unsigned mode : modes) {
            SCOPED_TRACE(p + " " + std::to_string(mode));
            fs::permissions(native_path(p), mode);
            EXPECT_EQ(mode, mode_of(p));
            EXPECT_EQ(mode, fs::status(native_path(p)).permissions()); // read back by the library
        }
    }
    // Bits beyond 07777 are ignored; the file stays a regular file.
    fs::permissions(native_path(t.file), S_IFDIR | 0640);
    // The argument was 0040640; its low twelve bits are 0640, which is all that may arrive.
    EXPECT_EQ(0640u, mode_of(t.file));
    EXPECT_TRUE(S_ISREG(lstat_of(t.file).st_mode));
}

TEST(Permissions, FollowsSymbolicLinks) {
    entry_tree t;
    // Read before the calls and compared with itself later, since the mode a link reports differs
    // between systems.
    const mode_t link_mode = mode_of(t.link_to_file);
    fs::permissions(native_path(t.link_to_file), 0604);
    EXPECT_EQ(0604u, mode_of(t.file));
    EXPECT_EQ(link_mode, mode_of(t.link_to_file));
    fs::permissions(native_path(t.link_to_dir), 0705);
    EXPECT_EQ(0705u, mode_of(t.dir));
}

// The set-user-ID, set-group-ID and sticky bits, alone and together, where
// the file system keeps them: a bit that plain chmod cannot keep on a probe
// of the same kind is skipped.
TEST(Permissions, SpecialBitsRoundTrip) {
    entry_tree t;
    const std::string probe_file = t.scratch / "probe_file";
    const std::string probe_dir = t.scratch / "probe_dir";
    test_support::write_file(probe_file);
    test_support::make_dir(probe_dir);
    const unsigned modes[] = {04755, 02755, 01755, 07777, 06711};
    int checked = 0;
    for (const auto& entry :
         {std::make_pair(t.file, probe_file), std::make_pair(t.dir, probe_dir)}) {
        for (const unsigned mode : modes) {
            SCOPED_TRACE(entry.first + " " + std::to_string(mode));
            // chmod can succeed and still drop a bit, for example set-group-ID when an
            // unprivileged caller is not in the file's group, so the probe's mode is read back as
            // well as the return value.
            ASSERT_EQ(0, ::chmod(entry.second.c_str(), mode));
            if (mode_of(entry.second) != mode)
                continue; // not kept here
            fs::permissions(native_path(entry.first), mode);
            EXPECT_EQ(mode, mode_of(entry.first));
            // Going back to 0755 shows that permissions replaces the mode rather than adding to
            // it: after 04755 the set-user-ID bit must be gone.
            fs::permissions(native_path(entry.first), 0755);
            EXPECT_EQ(0755u, mode_of(entry.first));
            ++checked;
        }
    }
    if (checked == 0)
        GTEST_SKIP() << "the file system keeps none of the special bits";
}

TEST(Permissions, Refusals) {
    entry_tree t;
    const std::string who = "ketra::filesystem::permissions";
    // The dangling link fails with ENOENT because the call follows it to a target that does not
    // exist; a name below a regular file gives ENOTDIR.
    const expected_error errors[] = {
        {who, t.missing, "", ENOENT, fs::no_such_entry, ""},
        {who, t.dangling, "", ENOENT, fs::no_such_entry, ""},
        {who, t.below_file, "", ENOTDIR, fs::not_a_directory, ""},
        {who, "", "", ENOENT, fs::no_such_entry, ""},
    };
    for (const expected_error& e : errors) {
        SCOPED_TRACE(e.path1);
        EXPECT_EQ("", error_mismatch([&] { fs::permissions(native_path(e.path1), 0600); }, e));
    }
}

// Run as an unprivileged user: a file of another owner, and one below a
// directory it may not search. Its own file it may change.
TEST(Permissions, PermissionFailures) {
    test_support::shared_scratch_dir s;
    const std::string theirs = s / "theirs";
    const std::string closed = s / "closed";
    // Both files are made before privileges are dropped, so they belong to the original user.
    // Changing a mode needs ownership, so the read access in 0644 does not help with theirs, and
    // closed at 0700 already stops the lookup of f.
    test_support::write_file(theirs, "t", 0644);
    test_support::make_dir(closed, 0700);
    test_support::write_file(closed + "/f", "f", 0644);
    const std::string mine = s / "mine";
    const std::string who = "ketra::filesystem::permissions";
    const expected_error errors[] = {
        {who, theirs, "", EPERM, fs::unmapped_system_failure, ""},
        {who, closed + "/f", "", EACCES, fs::access_denied, ""},
    };
    const int rc = test_support::run_unprivileged([&] {
        int failed = 0;
        for (const expected_error& e : errors)
            failed |= test_support::child_status(
                error_mismatch([&] { fs::permissions(native_path(e.path1), 0600); }, e));
        test_support::write_file(mine, "m", 0644);
        fs::permissions(native_path(mine), 0600);
        // The user's own file is reported in bit 1, so a status of 3 means that both a row and
        // this file went wrong.
        return failed | (mode_of(mine) == 0600 ? 0 : 2);
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(0, rc) << "bit 0: a row failed (see stderr), bit 1: the user's own file";
    // Checked from the parent, which can still search closed: the refused calls must have left
    // both modes at 0644.
    EXPECT_EQ(0644u, mode_of(theirs));
    EXPECT_EQ(0644u, mode_of(closed + "/f"));
}
