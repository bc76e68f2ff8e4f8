// create_symlink, read_symlink, their text forms and create_hard_link: the
// links made and read back, and every refusal's exception.

#include "entry_tree.hpp"
#include "fs_error_capture.hpp"

#include "filesystem/operations.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fs = ketra::filesystem;
using test_support::entry_tree;
using test_support::error_mismatch;
using test_support::expected_error;
using test_support::lexists;
using test_support::native_path;
using test_support::read_file;

using test_support::lstat_of;

namespace {

// The link's text, read with plain readlink.
std::string link_text(const std::string& p) {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    EXPECT_GE(n, 0) << p << ": " << std::strerror(errno);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// "x/x/.../x" of exactly n bytes: a text the path class keeps as it is, so
// that its length reaches the system unchanged.
std::string long_text(std::size_t n) {
    std::string s = n % 2 == 0 ? "xx" : "x";
    while (s.size() + 2 <= n)
        s += "/x";
    return s;
}

} // namespace

// ---- symbolic links ------------------------------------------------------------

// Each link is made from a target text, read back by read_symlink and by
// plain readlink, and followed (or not, when dangling) by the system.
TEST(SymbolicLinks, MadeAndReadBackAsWritten) {
    entry_tree t;
    struct row {
        std::string name;    // the link, in the scratch directory
        std::string target;  // its text
        std::string reached; // what the system finds through it: "file", "dir" or "" (nothing)
    };
    const row rows[] = {
        {"to_file", t.file, "file"},
        {"to_dir", t.dir, "dir"},
        {"to_nothing", t.missing, ""},
        // Relative texts are kept as written and resolved from the link's
        // directory when followed.
        {"relative", "dir/inside", "file"},
        {"up_and_back", "../" + t.scratch.str().substr(t.scratch.str().rfind('/') + 1) + "/file",
         "file"},
        // Names that the default check refuses come back under native.
        {"odd_names", "no such file.txt", ""},
        {"longest", long_text(PATH_MAX - 1), ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string link = t.scratch / r.name;
        fs::create_symlink(native_path(r.target), native_path(link));
        EXPECT_TRUE(S_ISLNK(lstat_of(link).st_mode));
        EXPECT_EQ(r.target, link_text(link));
        const fs::path read = fs::read_symlink(native_path(link));
        EXPECT_EQ(r.target, read.string());
        struct stat st {};
        const bool reached = ::stat(link.c_str(), &st) == 0;
        EXPECT_EQ(!r.reached.empty(), reached);
        if (reached) {
            EXPECT_EQ(r.reached == "dir", S_ISDIR(st.st_mode));
            EXPECT_EQ(r.reached == "file", S_ISREG(st.st_mode));
        }
    }
}

// Texts that a path would rewrite are made and read byte for byte by the
// text forms: made by create_symlink_text and read with plain readlink, made
// with plain symlink and read by read_symlink_text. read_symlink gives the
// text parsed as a path of native names.
TEST(SymbolicLinks, TextsKeptExactly) {
    entry_tree t;
    std::string longest = "./";
    while (longest.size() + 2 <= PATH_MAX - 1)
        longest += "x/";
    longest.resize(PATH_MAX - 1, '.');
    const std::string texts[] = {"./dir", "dir/",  "dir/./x", "/../etc", "dir/.",
                                 "a//b",  "../..", ".",       longest};
    int i = 0;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const std::string made = t.scratch / ("made" + std::to_string(i));
        const std::string plain = t.scratch / ("plain" + std::to_string(i++));
        fs::create_symlink_text(text, native_path(made));
        EXPECT_EQ(text, link_text(made));
        ASSERT_EQ(0, ::symlink(text.c_str(), plain.c_str())) << std::strerror(errno);
        EXPECT_EQ(text, fs::read_symlink_text(native_path(plain)));
        EXPECT_EQ(fs::path(text, fs::native).string(),
                  fs::read_symlink(native_path(plain)).string());
    }
}

TEST(SymbolicLinks, Refusals) {
    entry_tree t;
    const std::string create_who = "ketra::filesystem::create_symlink";
    const std::string read_who = "ketra::filesystem::read_symlink";
    const std::string create_text_who = "ketra::filesystem::create_symlink_text";
    const std::string read_text_who = "ketra::filesystem::read_symlink_text";
    const std::string too_long = long_text(PATH_MAX); // one byte more than the longest
    const std::string fresh = t.scratch / "fresh";
    struct row {
        std::function<void()> op;
        expected_error error;
    };
    const std::vector<row> rows = {
        // Never replaces an entry of any kind, a dangling link included.
        {[&] { fs::create_symlink(native_path("x"), native_path(t.file)); },
         {create_who, "x", t.file, EEXIST, fs::entry_exists, ""}},
        {[&] { fs::create_symlink(native_path("x"), native_path(t.dir)); },
         {create_who, "x", t.dir, EEXIST, fs::entry_exists, ""}},
        {[&] { fs::create_symlink(native_path("x"), native_path(t.dangling)); },
         {create_who, "x", t.dangling, EEXIST, fs::entry_exists, ""}},
        {[&] { fs::create_symlink(native_path("x"), native_path(t.missing + "/link")); },
         {create_who, "x", t.missing + "/link", ENOENT, fs::no_such_entry, ""}},
        {[&] { fs::create_symlink(native_path(too_long), native_path(fresh)); },
         {create_who, too_long, fresh, ENAMETOOLONG, fs::name_too_long, ""}},
        // Not a link: the system's EINVAL.
        {[&] { fs::read_symlink(native_path(t.file)); },
         {read_who, t.file, "", EINVAL, fs::unmapped_system_failure, ""}},
        {[&] { fs::read_symlink(native_path(t.dir)); },
         {read_who, t.dir, "", EINVAL, fs::unmapped_system_failure, ""}},
        {[&] { fs::read_symlink(native_path(t.missing)); },
         {read_who, t.missing, "", ENOENT, fs::no_such_entry, ""}},
        {[&] { fs::read_symlink(native_path(t.below_file)); },
         {read_who, t.below_file, "", ENOTDIR, fs::not_a_directory, ""}},
        // The text forms refuse alike; the report carries the text as given.
        {[&] { fs::create_symlink_text("./x", native_path(t.file)); },
         {create_text_who, "./x", t.file, EEXIST, fs::entry_exists, ""}},
        {[&] { fs::create_symlink_text("x/", native_path(t.dangling)); },
         {create_text_who, "x/", t.dangling, EEXIST, fs::entry_exists, ""}},
        {[&] { fs::create_symlink_text("/../x", native_path(t.missing + "/link")); },
         {create_text_who, "/../x", t.missing + "/link", ENOENT, fs::no_such_entry, ""}},
        {[&] { fs::create_symlink_text(too_long, native_path(fresh)); },
         {create_text_who, too_long, fresh, ENAMETOOLONG, fs::name_too_long, ""}},
        {[&] { fs::read_symlink_text(native_path(t.file)); },
         {read_text_who, t.file, "", EINVAL, fs::unmapped_system_failure, ""}},
        {[&] { fs::read_symlink_text(native_path(t.missing)); },
         {read_text_who, t.missing, "", ENOENT, fs::no_such_entry, ""}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ("", error_mismatch(rows[i].op, rows[i].error));
    }
    EXPECT_EQ(entry_tree::file_content, read_file(t.file));
    EXPECT_TRUE(S_ISDIR(lstat_of(t.dir).st_mode));
    EXPECT_EQ(t.missing, link_text(t.dangling));
    EXPECT_FALSE(lexists(fresh));

    // A text the system cannot be given whole is refused before the call, as
    // the system refuses an invalid argument (the message stops at the NUL).
    const std::string with_nul("a\0b", 3);
    const std::pair<std::function<void()>, std::string> nul_ops[] = {
        {[&] { fs::create_symlink(native_path(with_nul), native_path(fresh)); }, create_who},
        {[&] { fs::create_symlink_text(with_nul, native_path(fresh)); }, create_text_who}};
    for (const auto& op : nul_ops) {
        const auto e = test_support::caught_error(op.first);
        ASSERT_TRUE(e);
        EXPECT_EQ(op.second, e->who());
        EXPECT_EQ(with_nul, e->path1().string());
        EXPECT_EQ(EINVAL, e->system_code());
        EXPECT_FALSE(lexists(fresh));
    }
}

// ---- hard links ----------------------------------------------------------------

TEST(HardLinks, AFurtherNameOfTheSameFile) {
    entry_tree t;
    const std::string hard = t.scratch / "hard";
    fs::create_hard_link(native_path(t.file), native_path(hard));
    EXPECT_TRUE(fs::equivalent(native_path(t.file), native_path(hard)));
    EXPECT_EQ(2u, lstat_of(t.file).st_nlink);
    EXPECT_EQ(lstat_of(t.file).st_ino, lstat_of(hard).st_ino);
    // The status record says the same.
    EXPECT_EQ(2u, fs::status(native_path(hard)).link_count());
    EXPECT_EQ(fs::status(native_path(t.file)).inode(), fs::status(native_path(hard)).inode());

    // A symbolic link as target gets the further name itself: the file it
    // leads to keeps its two names.
    const std::string hard_to_link = t.scratch / "hard_to_link";
    fs::create_hard_link(native_path(t.link_to_file), native_path(hard_to_link));
    EXPECT_TRUE(S_ISLNK(lstat_of(hard_to_link).st_mode));
    EXPECT_EQ(lstat_of(t.link_to_file).st_ino, lstat_of(hard_to_link).st_ino);
    EXPECT_EQ(2u, lstat_of(t.link_to_file).st_nlink);
    EXPECT_EQ(2u, lstat_of(t.file).st_nlink);
}

TEST(HardLinks, Refusals) {
    entry_tree t;
    const std::string who = "ketra::filesystem::create_hard_link";
    const std::string fresh = t.scratch / "fresh";
    const expected_error errors[] = {
        {who, t.file, t.dir, EEXIST, fs::entry_exists, ""},
        {who, t.file, t.link_to_file, EEXIST, fs::entry_exists, ""},
        {who, t.file, t.dangling, EEXIST, fs::entry_exists, ""},
        {who, t.missing, fresh, ENOENT, fs::no_such_entry, ""},
        {who, t.file, t.missing + "/x", ENOENT, fs::no_such_entry, ""},
        {who, t.dir, fresh, EPERM, fs::unmapped_system_failure, ""},
    };
    for (const expected_error& e : errors) {
        SCOPED_TRACE(e.path1 + " -> " + e.path2);
        EXPECT_EQ(
            "", error_mismatch(
                    [&] { fs::create_hard_link(native_path(e.path1), native_path(e.path2)); }, e));
    }
    EXPECT_EQ(1u, lstat_of(t.file).st_nlink);
    EXPECT_EQ(t.missing, link_text(t.dangling));
    EXPECT_FALSE(lexists(fresh));
}

// ---- permission failures -------------------------------------------------------

// Run as an unprivileged user in a directory it may read but not write, and
// below one it may not search.
TEST(Links, PermissionFailures) {
    test_support::shared_scratch_dir s;
    const std::string ro = s / "ro";
    const std::string closed = s / "closed";
    test_support::make_dir(ro, 0755);
    test_support::make_dir(closed, 0700);
    test_support::make_symlink("f", closed + "/link");
    // The user's own file: linking another's is refused by a rule of its own.
    const std::string own = s / "own";
    const std::string mine = s / "mine";
    const std::string hard = s / "hard";

    struct row {
        std::function<void()> op;
        expected_error error;
    };
    const std::vector<row> rows = {
        {[&] { fs::create_symlink(native_path("f"), native_path(ro + "/link")); },
         {"ketra::filesystem::create_symlink", "f", ro + "/link", EACCES, fs::access_denied, ""}},
        {[&] { fs::create_hard_link(native_path(own), native_path(ro + "/hard")); },
         {"ketra::filesystem::create_hard_link", own, ro + "/hard", EACCES, fs::access_denied, ""}},
        {[&] { fs::read_symlink(native_path(closed + "/link")); },
         {"ketra::filesystem::read_symlink", closed + "/link", "", EACCES, fs::access_denied, ""}},
        {[&] { fs::create_symlink_text("./f", native_path(ro + "/link")); },
         {"ketra::filesystem::create_symlink_text", "./f", ro + "/link", EACCES, fs::access_denied,
          ""}},
        {[&] { fs::read_symlink_text(native_path(closed + "/link")); },
         {"ketra::filesystem::read_symlink_text", closed + "/link", "", EACCES, fs::access_denied,
          ""}},
    };
    const int rc = test_support::run_unprivileged([&] {
        test_support::write_file(own, "o");
        int failed = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string diff = error_mismatch(rows[i].op, rows[i].error);
            failed |= test_support::child_status(
                diff.empty() ? diff : "row " + std::to_string(i) + ": " + diff);
        }
        // Where the user may write, the same calls succeed.
        fs::create_symlink(native_path("own"), native_path(mine));
        fs::create_hard_link(native_path(own), native_path(hard));
        return failed | (fs::read_symlink(native_path(mine)).string() == "own" ? 0 : 2);
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(0, rc) << "bit 0: a row failed (see stderr), bit 1: the writable case";
    EXPECT_FALSE(lexists(ro + "/link"));
    EXPECT_FALSE(lexists(ro + "/hard"));
    EXPECT_TRUE(lexists(hard));
}

// ---- copies of links -----------------------------------------------------------

// The copy holds exactly the text of the original, whatever it leads to;
// copy_symlink never replaces and refuses a non-link.
TEST(CopySymlink, ExactTextAndRefusals) {
    entry_tree t;
    const std::string who = "ketra::filesystem::copy_symlink";
    const char* const texts[] = {"./d", "d/", "../x", "a//b", "nowhere"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::string from =
            t.scratch / ("from_" + std::to_string(std::strlen(text)) + text[0]);
        test_support::make_symlink(text, from);
        fs::copy_symlink(native_path(from), native_path(from + ".copy"));
        EXPECT_EQ(text, link_text(from + ".copy"));
    }
    const std::string fresh = t.scratch / "fresh";
    const expected_error errors[] = {
        {who, t.file, fresh, EINVAL, fs::unmapped_system_failure, ""},
        {who, t.dir, fresh, EINVAL, fs::unmapped_system_failure, ""},
        {who, t.missing, fresh, ENOENT, fs::no_such_entry, ""},
        {who, t.link_to_file, t.dangling, EEXIST, fs::entry_exists, ""},
        {who, t.link_to_file, t.file, EEXIST, fs::entry_exists, ""},
    };
    for (const expected_error& e : errors) {
        SCOPED_TRACE(e.path1 + " -> " + e.path2);
        const auto op = [&] { fs::copy_symlink(native_path(e.path1), native_path(e.path2)); };
        EXPECT_EQ("", error_mismatch(op, e));
        fs::error err;
        fs::copy_symlink(native_path(e.path1), native_path(e.path2), err);
        ASSERT_TRUE(err);
        test_support::expect_same_failure(err, *test_support::caught_error(op));
    }
    EXPECT_FALSE(lexists(fresh));
    EXPECT_EQ(t.missing, link_text(t.dangling));
    EXPECT_EQ(entry_tree::file_content, read_file(t.file));
}
