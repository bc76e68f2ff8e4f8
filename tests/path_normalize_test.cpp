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

} // namespace
