// Normalization: each name followed by ".." goes, together with that "..".

#include "filesystem/path.hpp"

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
    // ".." cancels, one trailing '/' goes, and once a relative text loses
    // its first element, a '/' left at its front counts as a root.
    const char* rows[][2] = {
        {"./..", "."},     {"a/./..", "a"},  {"a//..", "a"},  {"//..", "/"},
        {"a//b/..", "a/"}, {"a/../", "."},   {"a/b/", "a/b"}, {"/../..", "/"},
        {"a/..//..", "/"}, {"..//..", ".."}, {".../..", "."}, {"/./..", "/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("'") + r[0] + "'");
        fs::path p;
        p.m_replace_leaf(r[0]);
        ASSERT_EQ(p.string(), r[0]);
        EXPECT_EQ(p.normalize().string(), r[1]);
    }
}

} // namespace
