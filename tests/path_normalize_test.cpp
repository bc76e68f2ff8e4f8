// Normalization: each name followed by ".." goes, together with that "..".

#include "filesystem/path.hpp"
#include "path_elements.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fs = ketra::filesystem;

namespace {

TEST(PathNormalize, Table) {
    const char* rows[][2] = {
        {"", ""},
        {"/", "/"},
        {".", "."},
        {"..", ".."},
        {"a", "a"},
        {"a/..", "."},
        {"/a/..", "/"},
        {"a/b/..", "a"},
        {"a/b/../..", "."},
        {"a/../..", ".."},
        {"a/../../b", "../b"},
        {"../a/..", ".."},
        {"../..", "../.."},
        {"../../a/..", "../.."},
        {"x/../y", "y"},
        {"a/b/../../c", "c"},
        {"a/b/c/../../d", "a/d"},
        {"/a/b/c/../../..", "/"},
        {"/a/../..", "/"},
        {"/a/../b/../c", "/c"},
        {"a/.../..", "a"},
        {"a/..x", "a/..x"},
        {"a/..x/..", "a"},
        {"../..x/..", ".."},
        {"a../..", "."},
        {".a/..", "."},
        {"/..a/..", "/"},
        {"a/b/../c/../../d/e/..", "d"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("'") + r[0] + "'");
        fs::path p(r[0], fs::no_check);
        ASSERT_EQ(p.string(), r[0]);
        fs::path& result = p.normalize();
        EXPECT_EQ(&result, &p);
        EXPECT_EQ(p.string(), r[1]);
        EXPECT_EQ(p.normalize().string(), r[1]);
    }
}

TEST(PathNormalize, TextsOutsideTheGrammarsShape) {
    // Texts that construction never stores but that leaf replacement and
    // no_check names (which may hold a '/') can make. Normalization takes
    // their steps as they come: a "." or an empty element is a name that a
    // ".." cancels, and one trailing '/' goes. An empty element that a
    // cancellation leaves at the front of a relative text is still an
    // element to cancel, but is never written there, where its '/' would
    // read as a root.
    const char* rows[][2] = {
        {"./..", "."},       {"a/./..", "a"},       {"a//..", "a"},        {"//..", "/"},
        {"a//b/..", "a/"},   {"a/../", "."},        {"a/b/", "a/b"},       {"/../..", "/"},
        {"a/..//..", "."},   {"..//..", ".."},      {".../..", "."},       {"/./..", "/"},
        {"a/..//", "."},     {"a/..///b", "b"},     {"a/..//../..", ".."}, {"/a/..//b", "//b"},
        {"a/..//b/..", "."}, {"a/b/../..//c", "c"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("'") + r[0] + "'");
        fs::path p;
        p.m_replace_leaf(r[0]);
        ASSERT_EQ(p.string(), r[0]);
        EXPECT_EQ(p.normalize().string(), r[1]);
    }
}

TEST(PathNormalize, RelativeStaysRelative) {
    // The doubled separator is kept by construction under native and
    // no_check, and the cancelled first element leaves it at the front.
    const char* rows[][2] = {{"x/..//y", "y"}, {"a/..//..", "."}, {"x/y/../..//z/w", "z/w"}};
    for (const auto& r : rows)
        for (fs::name_check_fn checker : {fs::native, fs::no_check}) {
            SCOPED_TRACE(std::string("'") + r[0] + "'");
            fs::path p(r[0], checker);
            ASSERT_EQ(p.string(), r[0]);
            EXPECT_EQ(p.normalize().string(), r[1]);
            EXPECT_FALSE(p.is_complete());
        }
    // Whatever the text: a path is complete after normalizing exactly when
    // it was before, and a second normalization changes nothing unless the
    // first left a trailing '/' (from an empty last element).
    for (const std::string& text : test_support::all_strings("a./", 10)) {
        fs::path p;
        p.m_replace_leaf(text.c_str());
        const bool complete = p.is_complete();
        const std::string once = p.normalize().string();
        SCOPED_TRACE("'" + text + "' gives '" + once + "'");
        ASSERT_EQ(p.is_complete(), complete);
        if (once.size() < 2 || once.back() != '/') {
            ASSERT_EQ(p.normalize().string(), once);
        }
    }
}

} // namespace
