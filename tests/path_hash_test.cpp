// std::hash<path>: equal paths hash equal however they were built, so that
// paths can key unordered containers.

#include "filesystem/path.hpp"
#include "path_elements.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fs = ketra::filesystem;

using test_support::all_strings;

namespace {

std::size_t hash_of(const fs::path& p) {
    return std::hash<fs::path>()(p);
}

} // namespace

// Rows of paths that are equal (==) although built differently, some with
// different stored texts.
TEST(PathHash, EqualPathsBuiltDifferentlyHashEqual) {
    const std::vector<std::vector<fs::path>> groups = {
        {fs::path("a/b"), fs::path("a/./b/"), fs::path("./a/b"), fs::path("a") / fs::path("b"),
         fs::path("a/b", fs::portable_posix_name), fs::path(std::string("a/b"))},
        {fs::path("/a"), fs::path("/../a"), fs::path("/") / fs::path("a"),
         fs::path("//a", fs::no_check)}, // the same elements: "/" and "a"
        {fs::path("."), fs::path("./"), fs::path("./.")},
        {fs::path(""), fs::path()},
        {fs::path("/"), fs::path("/.."), fs::path("/") / fs::path("..")},
    };
    std::set<std::size_t> group_hashes;
    for (const auto& group : groups) {
        for (const fs::path& p : group) {
            SCOPED_TRACE(group.front().string() + " and " + p.string());
            ASSERT_TRUE(p == group.front());
            EXPECT_EQ(hash_of(group.front()), hash_of(p));
        }
        group_hashes.insert(hash_of(group.front()));
    }
    EXPECT_EQ(groups.size(), group_hashes.size()) << "unequal paths share a hash";
}

// Over every text of up to six characters of 'a', 'b', '.' and '/', stored
// under no_check (so that empty and '/'-led names occur): paths equal by ==
// have one hash, and the hash tells the classes of equal paths apart.
TEST(PathHash, AgreesWithEqualityOverAllShortTexts) {
    std::map<fs::path, std::set<std::size_t>> classes; // ordered by operator<: == groups them
    std::size_t texts = 0;
    std::set<std::string> stored;
    for (const std::string& s : all_strings("ab./", 6)) {
        const fs::path p(s, fs::no_check);
        classes[p].insert(hash_of(p));
        stored.insert(p.string());
        ++texts;
    }
    std::set<std::size_t> distinct;
    for (const auto& c : classes) {
        EXPECT_EQ(1u, c.second.size()) << "paths equal to '" << c.first << "' hash differently";
        distinct.insert(*c.second.begin());
    }
    EXPECT_LT(classes.size(), stored.size()) << "no two different texts were equal";
    EXPECT_EQ(classes.size(), distinct.size()) << "unequal paths share a hash";
    EXPECT_GT(texts, 5000u);
}

TEST(PathHash, PathsKeyUnorderedContainers) {
    std::unordered_set<fs::path> seen = {fs::path("a/b"), fs::path("/x")};
    EXPECT_EQ(1u, seen.count(fs::path("./a/./b/")));
    EXPECT_EQ(1u, seen.count(fs::path("//x", fs::no_check)));
    EXPECT_EQ(0u, seen.count(fs::path("b/a")));
    EXPECT_FALSE(seen.insert(fs::path("a/b/")).second);

    std::unordered_map<fs::path, int> sizes;
    sizes[fs::path("dir/file")] = 1;
    sizes[fs::path("dir/./file")] += 1;
    EXPECT_EQ(1u, sizes.size());
    EXPECT_EQ(2, sizes.at(fs::path("dir/file")));
}
