// canonical, weakly_canonical, lexically_relative, relative and proximate,
// checked against the standard library's answers on the same texts and on
// real trees with links, and their refusals in both forms.

#include "entry_tree.hpp"
#include "fs_error_capture.hpp"

#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
namespace sfs = std::filesystem;
using test_support::error_mismatch;
using test_support::expected_error;
using test_support::make_dir;
using test_support::make_symlink;
using test_support::native_path;
using test_support::scratch_dir;
using test_support::write_file;

namespace {

// A standard library answer in this library's stored shape (no trailing
// '/', no inner "."), for comparing texts.
std::string shaped(const sfs::path& p) {
    return native_path(p.generic_string()).string();
}

// Every text of at most three elements from a, b, "." and "..", relative
// and absolute.
std::vector<std::string> short_texts() {
    const char* const names[] = {"a", "b", ".", ".."};
    std::vector<std::string> out = {"", "/"};
    std::vector<std::string> level = {""};
    for (int depth = 0; depth < 3; ++depth) {
        std::vector<std::string> next;
        for (const std::string& t : level)
            for (const char* n : names)
                next.push_back(t.empty() ? n : t + "/" + n);
        for (const std::string& t : next) {
            out.push_back(t);
            out.push_back("/" + t);
        }
        level = next;
    }
    return out;
}

// A tree with links: root/dir/sub/file, root/file, a relative link to dir,
// an absolute link to dir/sub, a chain of two links, a link whose text
// climbs, a dangling link and a loop.
struct link_tree {
    scratch_dir scratch;
    std::string root;
    link_tree() {
        root = sfs::canonical(scratch.str()).string(); // no link above it either
        make_dir(root + "/dir");
        make_dir(root + "/dir/sub");
        write_file(root + "/dir/sub/file", "x");
        write_file(root + "/file", "y");
        make_symlink("dir", root + "/to_dir");
        make_symlink(root + "/dir/sub", root + "/to_sub");
        make_symlink("to_dir", root + "/chain");
        make_symlink("../file", root + "/dir/up");
        make_symlink("nowhere", root + "/dangling");
        make_symlink("loop_b", root + "/loop_a");
        make_symlink("loop_a", root + "/loop_b");
    }
};

// The working directory for the lifetime of the object.
struct in_directory {
    std::string old = sfs::current_path().string();
    explicit in_directory(const std::string& dir) { sfs::current_path(dir); }
    ~in_directory() { sfs::current_path(old); }
};

} // namespace

TEST(LexicallyRelative, AsTheStandardLibraryOnEveryShortText) {
    const std::vector<std::string> texts = short_texts();
    for (const std::string& a : texts)
        for (const std::string& b : texts) {
            const fs::path pa = native_path(a);
            const fs::path pb = native_path(b);
            const std::string want =
                shaped(sfs::path(pa.string()).lexically_relative(sfs::path(pb.string())));
            ASSERT_EQ(want, fs::lexically_relative(pa, pb).string())
                << "\"" << pa.string() << "\" from \"" << pb.string() << "\"";
        }
}

TEST(Canonical, AsTheStandardLibraryOnATreeWithLinks) {
    link_tree t;
    const in_directory cd(t.root + "/dir");
    const std::vector<std::string> texts = {
        t.root,
        t.root + "/to_dir/sub/file",
        t.root + "/chain/sub/..",
        t.root + "/dir/up",
        t.root + "/to_sub/../..",
        "sub/file",
        ".",
        "..",
        "up",
        "../chain/sub",
        "/",
    };
    for (const std::string& s : texts) {
        SCOPED_TRACE(s);
        EXPECT_EQ(shaped(sfs::canonical(s)), fs::canonical(native_path(s)).string());
        EXPECT_EQ(shaped(sfs::weakly_canonical(s)), fs::weakly_canonical(native_path(s)).string());
    }
}

TEST(WeaklyCanonical, MissingTailsAsTheStandardLibrary) {
    link_tree t;
    const in_directory cd(t.root);
    const std::vector<std::string> texts = {
        t.root + "/missing",           t.root + "/to_dir/missing/../sub/./x",
        t.root + "/dangling/x",
        t.root + "/file/below",        // ENOTDIR: missing
        t.root + "/chain/sub/file/..", // below a file, then back up
        "to_sub/missing/..",           "/no_such_top/a/..",
    };
    for (const std::string& s : texts) {
        SCOPED_TRACE(s);
        EXPECT_EQ(shaped(sfs::weakly_canonical(s)), fs::weakly_canonical(native_path(s)).string());
    }
    // Where no leading part exists, a relative path stays relative, normalized
    // by its spelling. Standard libraries differ here (one makes it absolute),
    // so these rows are checked against their own answers.
    const char* relative_rows[][2] = {{"missing/../dir", "dir"}, {"missing/x/../../..", ".."}};
    for (const auto& r : relative_rows) {
        SCOPED_TRACE(r[0]);
        EXPECT_EQ(fs::weakly_canonical(native_path(r[0])).string(), r[1]);
    }
    EXPECT_EQ("", fs::weakly_canonical(fs::path()).string());
}

TEST(RelativeAndProximate, AsTheStandardLibraryOnATreeWithLinks) {
    link_tree t;
    const in_directory cd(t.root + "/dir");
    struct row {
        std::string ph, base;
    };
    const std::vector<row> rows = {
        {t.root + "/to_dir/sub/file", t.root + "/chain"},
        {t.root + "/file", t.root + "/to_sub"},
        {"sub/file", ".."},
        {"up", "sub"},
        {t.root + "/missing/x", t.root + "/to_dir/missing"},
        {"missing", "missing"},
        {"..", "../.."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.ph + " from " + r.base);
        const std::string rel = fs::relative(native_path(r.ph), native_path(r.base)).string();
        EXPECT_EQ(shaped(sfs::relative(r.ph, r.base)), rel);
        // proximate gives ph as given where there is no relative path; the
        // standard library gives it resolved there, so only the rest compares.
        const std::string prox = fs::proximate(native_path(r.ph), native_path(r.base)).string();
        EXPECT_EQ(rel.empty() ? native_path(r.ph).string() : shaped(sfs::proximate(r.ph, r.base)),
                  prox);
    }
    // "a/b" has no leading part below the working directory, so it stays
    // relative and has no relative path from "/" (standard libraries differ
    // here, one resolving it against the working directory); proximate gives
    // it as given.
    EXPECT_EQ(fs::relative(native_path("a/b"), native_path("/")).string(), "");
    EXPECT_EQ(fs::proximate(native_path("a/b"), native_path("/")).string(), "a/b");
    // From the working directory.
    EXPECT_EQ(shaped(sfs::relative(t.root + "/file")),
              fs::relative(native_path(t.root + "/file")).string());
    EXPECT_EQ(shaped(sfs::proximate(t.root + "/file")),
              fs::proximate(native_path(t.root + "/file")).string());
}

TEST(Resolution, Refusals) {
    link_tree t;
    const std::string root = t.root;
    const std::string canon = "ketra::filesystem::canonical";
    const std::string weak = "ketra::filesystem::weakly_canonical";
    const std::string rel = "ketra::filesystem::relative";
    const std::string prox = "ketra::filesystem::proximate";
    struct row {
        std::function<fs::path(fs::error&)> op;
        std::function<void()> throwing;
        expected_error error;
    };
    const auto P = native_path;
    const std::vector<row> rows = {
        {[&](fs::error& e) { return fs::canonical(P(root + "/missing"), e); },
         [&] { fs::canonical(P(root + "/missing")); },
         {canon, root + "/missing", "", ENOENT, fs::no_such_entry, ""}},
        {[&](fs::error& e) { return fs::canonical(P(root + "/file/x"), e); },
         [&] { fs::canonical(P(root + "/file/x")); },
         {canon, root + "/file/x", "", ENOTDIR, fs::not_a_directory, ""}},
        {[&](fs::error& e) { return fs::canonical(P(root + "/dangling"), e); },
         [&] { fs::canonical(P(root + "/dangling")); },
         {canon, root + "/dangling", "", ENOENT, fs::no_such_entry, ""}},
        {[&](fs::error& e) { return fs::canonical(fs::path(), e); },
         [&] { fs::canonical(fs::path()); },
         {canon, "", "", ENOENT, fs::no_such_entry, ""}},
        // A loop is no missing part: reported, also below the existing part.
        {[&](fs::error& e) { return fs::weakly_canonical(P(root + "/loop_a/x"), e); },
         [&] { fs::weakly_canonical(P(root + "/loop_a/x")); },
         {weak, root + "/loop_a/x", "", ELOOP, fs::unmapped_system_failure, ""}},
        {[&](fs::error& e) { return fs::relative(P(root + "/file"), P(root + "/loop_b"), e); },
         [&] { fs::relative(P(root + "/file"), P(root + "/loop_b")); },
         {rel, root + "/file", root + "/loop_b", ELOOP, fs::unmapped_system_failure, ""}},
        {[&](fs::error& e) { return fs::proximate(P(root + "/loop_a"), P(root), e); },
         [&] { fs::proximate(P(root + "/loop_a"), P(root)); },
         {prox, root + "/loop_a", root, ELOOP, fs::unmapped_system_failure, ""}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ("", error_mismatch(rows[i].throwing, rows[i].error));
        fs::error err;
        const fs::path got = rows[i].op(err);
        EXPECT_TRUE(got.empty());
        ASSERT_TRUE(err);
        test_support::expect_same_failure(err, *test_support::caught_error(rows[i].throwing));
    }
    // Success clears what an earlier failure left.
    fs::error err;
    fs::canonical(P(root + "/missing"), err);
    EXPECT_EQ(root + "/dir", fs::canonical(P(root + "/to_dir"), err).string());
    EXPECT_FALSE(err);
}

// A directory the caller may not search: not a missing part for
// weakly_canonical, so EACCES is reported.
TEST(Resolution, PermissionFailures) {
    test_support::shared_scratch_dir s;
    make_dir(s / "closed", 0700);
    make_dir(s / "closed/in");
    const std::string p = s / "closed/in/x";
    const int rc = test_support::run_unprivileged([&] {
        const std::string d1 = error_mismatch(
            [&] { fs::weakly_canonical(native_path(p)); },
            {"ketra::filesystem::weakly_canonical", p, "", EACCES, fs::access_denied, ""});
        const std::string d2 =
            error_mismatch([&] { fs::canonical(native_path(p)); },
                           {"ketra::filesystem::canonical", p, "", EACCES, fs::access_denied, ""});
        return test_support::child_status(d1 + d2);
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(0, rc);
}
