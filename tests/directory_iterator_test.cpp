// Directory iteration and the emptiness test.

#include "filesystem/operations.hpp"

#include "fs_error_capture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = ketra::filesystem;
using test_support::caught_error;
using test_support::native_path;
using test_support::scratch_dir;

namespace {

// A set, because the order in which a directory yields its entries is unspecified. It also hides
// repeats, so comparing listings shows missing or extra entries but not an entry yielded twice.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    for (const fs::path& entry : fs::directory_iterator(dir))
        out.insert(entry.string());
    return out;
}

// A directory holding a file "a", a file whose name holds a blank (which the
// default check refuses) and a subdirectory "d".
class DirectoryIteratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::write_file(tmp / "a", "x");
        test_support::write_file(tmp / "b c");
        test_support::make_dir(tmp / "d");
    }
    scratch_dir tmp;
};

TEST_F(DirectoryIteratorTest, YieldsEveryEntryAsFullPathWithoutDots) {
    // The sets must be equal, so "." or ".." among the entries would fail the test as surely as a
    // missing file would.
    const std::set<std::string> expected = {tmp / "a", tmp / "b c", tmp / "d"};
    EXPECT_EQ(listing(native_path(tmp.str())), expected);
    // A trailing separator in the directory's text changes nothing.
    EXPECT_EQ(listing(native_path(tmp.str() + "/")), expected);
}

TEST_F(DirectoryIteratorTest, PostfixIncrementYieldsTheEntryBeforeTheMove) {
    fs::directory_iterator it(native_path(tmp.str()));
    std::set<std::string> seen;
    while (it != fs::directory_iterator()) {
        // Taken as a copy, since the increment below moves the iterator off this entry and a
        // reference might no longer show the old text.
        const std::string current = it->string();
        // Copies of an iterator share one position, so the postfix form cannot simply return a
        // copy made before the move: that copy would already show the next entry. What it returns
        // has to keep the old path.
        EXPECT_EQ((*it++).string(), current);
        seen.insert(current);
    }
    // An entry skipped by the postfix form would leave fewer than three names in the set.
    EXPECT_EQ(seen.size(), 3u);
}

TEST(DirectoryIterator, EmptyDirectoryEqualsEndAtOnce) {
    scratch_dir tmp;
    // Construction already has to pass over "." and "..", or the new iterator would stand on an
    // entry and differ from end.
    EXPECT_EQ(fs::directory_iterator(native_path(tmp.str())), fs::directory_iterator());
}

TEST(DirectoryIterator, RootYieldsSlashAndName) {
    int n = 0;
    for (const fs::path& entry : fs::directory_iterator(fs::path("/"))) {
        const std::string& s = entry.string();
        SCOPED_TRACE(s);
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(s[0], '/');
        // No second separator after the first character: joining the root and a name gives
        // "/name", not "//name".
        EXPECT_EQ(s.find('/', 1), std::string::npos);
        EXPECT_NE(s, "/.");
        EXPECT_NE(s, "/..");
        EXPECT_NE(s, "/dummy");
        ++n;
    }
    // Without this, a root that yielded nothing would pass with no entry checked.
    EXPECT_GT(n, 0);
}

TEST_F(DirectoryIteratorTest, DotYieldsBareNames) {
    // The working directory belongs to the whole process: change it in a child.
    const int rc = test_support::run_in_child([&] {
        if (::chdir(tmp.str().c_str()) != 0)
            return 1;
        const std::set<std::string> expected = {"a", "b c", "d"};
        return listing(fs::path(".")) == expected ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST(DirectoryIterator, CopiesShareOnePosition) {
    scratch_dir tmp;
    test_support::write_file(tmp / "one");
    test_support::write_file(tmp / "two");
    fs::directory_iterator first(native_path(tmp.str()));
    fs::directory_iterator second = first;
    const std::string before = first->string();
    // Moves the shared position, so second, never incremented itself, shows the new entry too.
    ++first;
    ASSERT_NE(first, fs::directory_iterator());
    EXPECT_EQ(second->string(), first->string());
    EXPECT_NE(second->string(), before);
    // With two files this second increment passes the last entry. Only the iterator that was
    // incremented becomes equal to end; second still holds the finished traversal, so it differs
    // from both end and first, and it is not dereferenced from here on.
    ++first;
    EXPECT_EQ(first, fs::directory_iterator());
    EXPECT_NE(second, fs::directory_iterator());
    EXPECT_NE(second, first);
}

TEST(DirectoryIterator, StreamIsClosedWhenTheLastHolderLetsGo) {
    scratch_dir tmp;
    test_support::write_file(tmp / "only");
    // Descriptors are counted against this base, because the process has others open already.
    const int base = test_support::count_open_fds();
    {
        fs::directory_iterator it(native_path(tmp.str()));
        EXPECT_EQ(test_support::count_open_fds(), base + 1);
        fs::directory_iterator copy = it;
        ++it; // reaches the end, but the copy still holds the traversal
        EXPECT_EQ(it, fs::directory_iterator());
        EXPECT_EQ(test_support::count_open_fds(), base + 1);
        // The copy was the last holder, so assigning end over it closes the stream at once, inside
        // the scope.
        copy = fs::directory_iterator();
        EXPECT_EQ(test_support::count_open_fds(), base);

        fs::directory_iterator alone(native_path(tmp.str()));
        EXPECT_EQ(test_support::count_open_fds(), base + 1);
        // The directory has a single entry, so this reaches the end. With no copy around, that
        // alone closes the stream, before the iterator is destroyed.
        ++alone;
        EXPECT_EQ(test_support::count_open_fds(), base);
    }
    EXPECT_EQ(test_support::count_open_fds(), base);
}

TEST_F(DirectoryIteratorTest, ConstructionFailures) {
    // A missing directory, a file in place of one, and the empty path, which fails with ENOENT
    // like a missing name instead of meaning the working directory.
    const struct {
        std::string dir;
        int err;
    } cases[] = {
        {tmp / "missing", ENOENT},
        {tmp / "a", ENOTDIR},
        {"", ENOENT},
    };
    const int base = test_support::count_open_fds();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        const auto e = caught_error([&] { fs::directory_iterator it(native_path(c.dir)); });
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->who(), "ketra::filesystem::directory_iterator constructor");
        // The path is reported as it was given, even when it is empty.
        EXPECT_EQ(e->path1().string(), c.dir);
        EXPECT_EQ(e->system_code(), c.err);
    }
    // A constructor that throws must not leave a descriptor open.
    EXPECT_EQ(test_support::count_open_fds(), base);
}

TEST(IsEmpty, Answers) {
    scratch_dir tmp;
    test_support::make_dir(tmp / "empty_dir");
    test_support::make_dir(tmp / "full_dir");
    test_support::write_file(tmp / "full_dir/f");
    test_support::write_file(tmp / "empty_file");
    test_support::write_file(tmp / "full_file", "data");
    test_support::make_symlink(tmp / "empty_dir", tmp / "link_to_empty_dir");
    // A directory is empty when it has no entries, a file when it has no bytes. The link gets its
    // target's answer.
    const struct {
        const char* name;
        bool empty;
    } cases[] = {
        {"empty_dir", true},  {"full_dir", false},         {"empty_file", true},
        {"full_file", false}, {"link_to_empty_dir", true},
    };
    const int base = test_support::count_open_fds();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::is_empty(native_path(tmp / c.name)), c.empty);
    }
    // Looking into a directory opens it; the count is back at base even for full_dir, whose entry
    // was found.
    EXPECT_EQ(test_support::count_open_fds(), base);
}

TEST(IsEmpty, MissingPathThrows) {
    scratch_dir tmp;
    const auto e = caught_error([&] { fs::is_empty(native_path(tmp / "missing")); });
    ASSERT_TRUE(e.has_value());
    // A missing path is reported by is_empty itself, unlike an unreadable directory, whose failure
    // comes from the iterator it uses.
    EXPECT_EQ(e->who(), "ketra::filesystem::is_empty");
    EXPECT_EQ(e->path1().string(), tmp / "missing");
    EXPECT_EQ(e->system_code(), ENOENT);
}

TEST(IsEmpty, UnreadableDirectoryThrowsFromTheIterator) {
    scratch_dir tmp;
    // Mode 0311 gives others search permission but not read: the directory can be examined by
    // name, so is_empty learns its type, but opening it to list entries fails with EACCES.
    test_support::make_dir(tmp / "closed", 0311);
    ::chmod(tmp.str().c_str(), 0777);
    // Exit status 1 means that nothing was thrown, 2 that another function reported the failure, 3
    // that the errno differed.
    const int rc = test_support::run_unprivileged([&] {
        const auto e = caught_error([&] { fs::is_empty(native_path(tmp / "closed")); });
        if (!e)
            return 1;
        if (e->who() != "ketra::filesystem::directory_iterator constructor")
            return 2;
        return e->system_code() == EACCES ? 0 : 3;
    });
    // Where the user cannot be changed the permission bits prove nothing, so the test is skipped,
    // not failed.
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(rc, 0);
}

} // namespace
