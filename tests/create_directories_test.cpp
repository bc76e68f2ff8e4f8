// create_directories: whole chains of directories, and the entries that stop
// one.

#include "entry_tree.hpp"

#include "filesystem/compound_operations.hpp"
#include "filesystem/operations.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace fs = ketra::filesystem;
using test_support::entry_tree;
using test_support::error_mismatch;
using test_support::lexists;
using test_support::native_path;

namespace {

// Follows links, since stat does: a link to a directory counts as one. A path that cannot be
// examined answers false, the same as one that is missing.
bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// False means that nothing had to be made, not that the call failed. The empty path, a directory,
// a link to one and the root all answer it without throwing.
TEST(CreateDirectories, NothingToCreate) {
    entry_tree t;
    EXPECT_FALSE(fs::create_directories(fs::path()));
    for (const std::string& p : {t.dir, t.link_to_dir, std::string("/")}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(fs::create_directories(native_path(p)));
    }
}

TEST(CreateDirectories, CreatesEveryMissingDirectoryOfTheChain) {
    entry_tree t;
    // Only b and c are missing here, as t.dir exists already; the next chain has three missing
    // levels. One call answers true once however many directories it made.
    EXPECT_TRUE(fs::create_directories(native_path(t.dir + "/b/c")));
    EXPECT_TRUE(is_dir(t.dir + "/b"));
    EXPECT_TRUE(is_dir(t.dir + "/b/c"));
    EXPECT_TRUE(fs::create_directories(native_path(t.scratch / "x/y/z")));
    EXPECT_TRUE(is_dir(t.scratch / "x/y/z"));
    // The same chain again: each level now exists, so the answer turns to false.
    EXPECT_FALSE(fs::create_directories(native_path(t.scratch / "x/y/z")));
}

TEST(CreateDirectories, RelativeChainFromTheWorkingDirectory) {
    test_support::scratch_dir s;
    // The working directory belongs to the whole process, so it is changed in a child. The child
    // cannot report through the test's own assertions, so its exit status carries the result: 10,
    // 1 or 0.
    const int rc = test_support::run_in_child([&] {
        if (::chdir(s.str().c_str()) != 0)
            return 10;
        // The recursion ends at the empty path, above the first name.
        if (!fs::create_directories(fs::path("r/s", fs::native)))
            return 1;
        return 0;
    });
    ASSERT_EQ(0, rc) << "1: answered false, 10: chdir";
    EXPECT_TRUE(is_dir(s / "r/s"));
}

TEST(CreateDirectories, StopsAtAnEntryThatIsNotADirectory) {
    entry_tree t;
    const std::string who = "ketra::filesystem::create_directories";
    const std::string message = "path exists and is not a directory";
    struct row {
        std::string arg;
        test_support::expected_error error;
    };
    // In the first three rows the library itself refuses, so the system code is 0 and the message
    // is its own. The last row carries an errno, ENOENT, and names is_directory as the origin,
    // because looking through the dangling link is what fails there.
    const row rows[] = {
        {t.file, {who, t.file, "", 0, fs::not_a_directory, message}},
        {t.link_to_file, {who, t.link_to_file, "", 0, fs::not_a_directory, message}},
        // Met on the way down, before anything is created: path1 is the file.
        {t.file + "/x/y", {who, t.file, "", 0, fs::not_a_directory, message}},
        // The dangling link is neither missing for mkdir nor a directory.
        {t.dangling + "/x",
         {"ketra::filesystem::is_directory", t.dangling, "", ENOENT, fs::no_such_entry, ""}},
    };
    // An empty string from error_mismatch means that the failure matched in every field compared;
    // otherwise the text shows up in the test's output.
    for (const row& r : rows) {
        SCOPED_TRACE(r.arg);
        EXPECT_EQ("", error_mismatch([&] { fs::create_directories(native_path(r.arg)); }, r.error));
    }
    // The refused calls must leave no trace: the file keeps its content and nothing appears at
    // t.missing.
    EXPECT_EQ(entry_tree::file_content, test_support::read_file(t.file));
    EXPECT_FALSE(lexists(t.missing));
}

TEST(CreateDirectories, UnsearchableParentFailsInIsDirectory) {
    test_support::shared_scratch_dir s;
    const std::string locked = s / "locked";
    // Mode 0700 lets only the owner search the directory, so another user's lookup of a name below
    // it ends in EACCES.
    test_support::make_dir(locked, 0700);
    // The expected path1 is this whole target, not locked or locked/x: the very first question
    // asked about the full path fails, before any parent is tried.
    const std::string target = locked + "/x/y";

    const int rc = test_support::run_unprivileged([&] {
        return test_support::child_status(error_mismatch(
            [&] { fs::create_directories(native_path(target)); },
            {"ketra::filesystem::is_directory", target, "", EACCES, fs::access_denied, ""}));
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(0, rc);
    // Checked by the parent process, which owns locked and so can look inside it.
    EXPECT_FALSE(lexists(locked + "/x"));
}
