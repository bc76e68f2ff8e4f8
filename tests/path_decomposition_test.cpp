// Root, relative path, branch path and leaf of stored texts.

#include "filesystem/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fs = ketra::filesystem;

namespace {

// Checks how a path splits into its parts, one table row per stored text. The single test builds a
// path from each text, makes sure the text was kept as given, then compares every part with its
// column. The yes-or-no queries have no columns of their own beyond one shared flag, the rest
// being derived from whether a column is empty.
struct decomposition_row {
    const char* text;
    const char* root_directory;
    const char* relative;
    const char* branch;
    // Never empty for a non-empty text: "/" alone is its own leaf, though its relative path and
    // branch are empty.
    const char* leaf;
    bool absolute;
};

// root_path() equals root_directory() in every row; has_relative_path() and
// has_branch_path() are whether those columns are non-empty.
const decomposition_row decomposition_rows[] = {
    {"", "", "", "", "", false},
    {"/", "/", "", "", "/", true},
    {".", "", ".", "", ".", false},
    {"..", "", "..", "", "..", false},
    {"a", "", "a", "", "a", false},
    {"/a", "/", "a", "/", "a", true},
    {"a/b", "", "a/b", "a", "b", false},
    {"/a/b", "/", "a/b", "/a", "b", true},
    {"a/b/c", "", "a/b/c", "a/b", "c", false},
    {"../a", "", "../a", "..", "a", false},
    {"a/..", "", "a/..", "a", "..", false},
    {"/a/..", "/", "a/..", "/a", "..", true},
    {"dir/file.txt", "", "dir/file.txt", "dir", "file.txt", false},
    // Texts with '/' inside names, as no_check lets them through.
    {"//", "/", "/", "/", "/", true},
    {"a//b", "", "a//b", "a", "b", false},
};

TEST(PathDecomposition, WorkedExamples) {
    for (const decomposition_row& r : decomposition_rows) {
        SCOPED_TRACE(std::string("text '") + r.text + "'");
        // no_check is needed for rows such as "a//b".
        const fs::path p(r.text, fs::no_check);
        // The columns describe exactly this text, so a mismatch ends the whole test, later rows
        // included.
        ASSERT_EQ(p.string(), r.text);
        EXPECT_EQ(p.root_name(), "");
        EXPECT_FALSE(p.has_root_name());
        EXPECT_EQ(p.root_directory(), r.root_directory);
        EXPECT_EQ(p.root_path().string(), r.root_directory);
        EXPECT_EQ(p.relative_path().string(), r.relative);
        EXPECT_EQ(p.branch_path().string(), r.branch);
        EXPECT_EQ(p.leaf(), r.leaf);
        EXPECT_EQ(p.has_root_directory(), r.absolute);
        EXPECT_EQ(p.has_root_path(), r.absolute);
        EXPECT_EQ(p.is_complete(), r.absolute);
        // Looks at the first character, as comparing the pointer would not tell whether the text
        // is empty.
        EXPECT_EQ(p.has_relative_path(), *r.relative != '\0');
        EXPECT_EQ(p.has_branch_path(), *r.branch != '\0');
    }
}

} // namespace
