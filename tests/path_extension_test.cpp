// extension, basename and change_extension on a path's leaf. The default
// check stays portable_name in this program.

#include "filesystem/compound_operations.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fs = ketra::filesystem;

namespace {

// Only the leaf is looked at and its last dot makes the cut, so "x.tar.gz" gives "x.tar" and
// ".gz", while the dot in the directory "a.b" of "a.b/c" counts for nothing. No element is exempt:
// ".." splits into "." and ".".
TEST(Extension, ExtensionAndBasenameSplitTheLeaf) {
    const char* rows[][3] = {
        // path               extension  basename
        {"dir/file.txt", ".txt", "file"},
        {"/usr/lib/x.tar.gz", ".gz", "x.tar"},
        {"a.b/c", "", "c"},
        {"README", "", "README"},
        {"a/.profile", ".profile", ""},
        {"a/name.", ".", "name"},
        {".", ".", ""},
        {"..", ".", "."},
        {"/", "", "/"},
        {"", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r[0]);
        // no_check is needed because the default check refuses ".profile" and "name.".
        const fs::path p(r[0], fs::no_check);
        EXPECT_EQ(fs::extension(p), r[1]);
        EXPECT_EQ(fs::basename(p), r[2]);
        // The dot belongs to the extension, so joining the two halves gives back the leaf with
        // nothing lost or doubled.
        EXPECT_EQ(fs::basename(p) + fs::extension(p), p.leaf());
    }
}

// The new extension is joined to the basename as it stands, with no dot supplied: "file" and "md"
// give "filemd". The joined text is then read as path source, which is why "b" with "/x" becomes
// two elements.
TEST(Extension, ChangeExtension) {
    const char* rows[][3] = {
        {"a", ".txt", "a.txt"},
        {"a.b", ".txt", "a.txt"},
        {"a.b.c", ".d", "a.b.d"},
        {"dir/file.txt", ".md", "dir/file.md"},
        {"dir/file.txt", "", "dir/file"},
        {"dir/file.txt", "md", "dir/filemd"},
        {"dir/file", ".txt", "dir/file.txt"},
        {"/usr/lib/x.tar.gz", ".bz2", "/usr/lib/x.tar.bz2"},
        {"/a", ".b", "/a.b"},
        {"a/b", "/x", "a/b/x"},
        {"", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r[0]) + " with '" + r[1] + "'");
        const fs::path p(r[0]);
        EXPECT_EQ(fs::change_extension(p, r[1]).string(), r[2]);
        EXPECT_EQ(p.string(), fs::path(r[0]).string()); // p itself is unchanged
    }
}

// The new leaf text goes through the default check; its refusal leaves the
// function.
TEST(Extension, ChangeExtensionRefusedByTheDefaultCheck) {
    // The last column shows what is parsed: basename plus new extension, without the directory.
    // For "d/file.txt" and " x" that is "file x", and for ".." it is "." + ".txt", or "..txt".
    const char* rows[][4] = {
        // path        new_ext  refused name  whole source
        {"", ".txt", ".txt", ".txt"},        {"/", ".txt", ".txt", "/.txt"},
        {".", ".txt", ".txt", ".txt"},       {"..", ".txt", "..txt", "..txt"},
        {"file.txt", ".", "file.", "file."}, {"d/file.txt", " x", "file x", "file x"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r[0]) + " with '" + r[1] + "'");
        try {
            // The starting path is also built under the default check inside this try, so each
            // first column must be an acceptable path; the message compared below tells the two
            // refusals apart.
            fs::change_extension(fs::path(r[0]), r[1]);
            ADD_FAILURE() << "not refused";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.who(), "ketra::filesystem::path");
            EXPECT_EQ(std::string(e.what()),
                      std::string("ketra::filesystem::path: invalid name \"") + r[2] +
                          "\" in path: \"" + r[3] + "\"");
            EXPECT_EQ(e.category_code(), fs::library_detected_failure);
        }
    }
}

} // namespace
