// Element iteration in both directions, ordering, and the free comparison
// and output operators.

#include "filesystem/path.hpp"
#include "path_elements.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;

namespace {

using test_support::elements_backward;
using test_support::elements_forward;

// The root counts as an element of its own, so "/a" has two. Both helpers are compared with the
// same row, so the backward walk must report its elements in front-to-back order.
TEST(PathIteration, ElementsForwardAndBackward) {
    const struct {
        const char* text;
        std::vector<std::string> elements;
    } rows[] = {
        {"", {}},
        {"/", {"/"}},
        {".", {"."}},
        {"..", {".."}},
        {"a", {"a"}},
        {"/a", {"/", "a"}},
        {"a/b", {"a", "b"}},
        {"/a/b", {"/", "a", "b"}},
        {"../a/..", {"..", "a", ".."}},
        {"/usr/lib/x.tar.gz", {"/", "usr", "lib", "x.tar.gz"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("text '") + r.text + "'");
        const fs::path p(r.text, fs::no_check);
        EXPECT_EQ(elements_forward(p), r.elements);
        EXPECT_EQ(elements_backward(p), r.elements);
        // Only the empty path has no elements; "/" and "." each have one.
        EXPECT_EQ(p.begin() == p.end(), r.elements.empty());
    }
}

// Under a checker that lets names begin with '/', the walk follows the
// separators alone; forward and backward then need not agree.
TEST(PathIteration, DoubleSeparatorsUnderNoCheck) {
    // Forward, the root is read first, then one '/' is skipped, which already reaches the end of
    // the text.
    const fs::path root2("//", fs::no_check);
    EXPECT_EQ(elements_forward(root2), std::vector<std::string>({"/"}));
    EXPECT_EQ(elements_backward(root2), std::vector<std::string>({"/"}));
    const fs::path p("a//b", fs::no_check);
    // After "a" one separator is skipped and the next '/' follows at once, so the middle element
    // is empty going forward. Going backward the same place reads as "/".
    EXPECT_EQ(elements_forward(p), std::vector<std::string>({"a", "", "b"}));
    EXPECT_EQ(elements_backward(p), std::vector<std::string>({"a", "/", "b"}));
}

// For '/a/b' the positions are 0 ("/"), 1 ("a"), 3 ("b") and 4 (the end):
// stepping forward from begin() and back from end() meets the same positions.
TEST(PathIteration, PositionsOfAbsolutePath) {
    const fs::path p("/a/b", fs::no_check);
    // These start out unattached to a path; each is assigned before it is used.
    fs::path::iterator fwd[4];
    fwd[0] = p.begin();
    for (int i = 1; i < 4; ++i) {
        fwd[i] = fwd[i - 1];
        ++fwd[i];
    }
    fs::path::iterator back[4];
    // Filled from the last slot down, so that back[i] and fwd[i] should name the same position.
    back[3] = p.end();
    for (int i = 2; i >= 0; --i) {
        back[i] = back[i + 1];
        --back[i];
    }
    // The last entry is for the end position, where this iterator may be dereferenced and gives an
    // empty string.
    const char* elements[] = {"/", "a", "b", ""};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(*fwd[i], elements[i]);
        EXPECT_EQ(*back[i], elements[i]);
        EXPECT_TRUE(fwd[i] == back[i]);
        // Compares every pair, so two different positions that wrongly compare equal are noticed
        // as well.
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(fwd[i] == fwd[j], i == j);
    }
    EXPECT_TRUE(fwd[0] == p.begin());
    EXPECT_TRUE(fwd[3] == p.end());
    // Incrementing at the end stays at the end; post-forms return the old value.
    fs::path::iterator it = p.end();
    ++it;
    EXPECT_TRUE(it == p.end());
    EXPECT_EQ(*it, "");
    it = p.begin();
    EXPECT_TRUE(it++ == p.begin());
    EXPECT_EQ(*it, "a");
    EXPECT_EQ(it->size(), 1u);
    // The old value is at "a", the position of fwd[1]; afterwards the iterator is back at the
    // root.
    EXPECT_TRUE(it-- == fwd[1]);
    EXPECT_TRUE(it == p.begin());
}

// Equality includes which path object is walked, not just the position. A copy with the same text,
// or a second empty path, therefore has different iterators, and a loop must take begin() and
// end() from one object.
TEST(PathIteration, IteratorsOverDifferentObjectsNeverEqual) {
    const fs::path a("a/b", fs::no_check);
    const fs::path b(a);
    EXPECT_TRUE(a.begin() != b.begin());
    EXPECT_TRUE(a.end() != b.end());
    EXPECT_TRUE(a.begin() == a.begin());
    const fs::path e1, e2;
    EXPECT_TRUE(e1.begin() == e1.end());
    EXPECT_TRUE(e1.begin() != e2.begin());
}

struct order_row {
    std::string left, right;
    bool less;
};

// Comparing whole texts byte by byte would get some rows wrong. "a/b" comes before "a.b" because
// its first element "a" is a prefix of "a.b", although '.' sorts below '/'. Bytes compare as
// unsigned: "\xe9" is 233 and follows "z" at 122, where a signed char would make it negative and
// put it first.
const order_row order_rows[] = {
    {"/a", "a", true},    {"a", "/a", false},  {"a/b", "a.b", true}, {"a", "a/b", true},
    {"", "a", true},      {"a", "", false},    {"", "", false},      {"a/b", "a/b", false},
    {"a/B", "a/a", true}, {"z", "\xe9", true}, {"\xe9", "z", false}, {"ab", "a/b", false},
    {"a/b", "ab", true},  {"/", "", false},    {"..", "a", true},    {"/a/b", "/a/c", true},
};

TEST(PathOrdering, ElementByElement) {
    for (const order_row& r : order_rows) {
        SCOPED_TRACE("'" + r.left + "' < '" + r.right + "'");
        const fs::path l(r.left, fs::no_check), rt(r.right, fs::no_check);
        EXPECT_EQ(l < rt, r.less);
        // Agrees with the lexicographical comparison of the element sequences.
        EXPECT_EQ(l < rt, std::lexicographical_compare(l.begin(), l.end(), rt.begin(), rt.end()));
    }
}

// Takes every ordered pair from both columns, each path with itself included, so equal pairs occur
// as well as unequal ones.
TEST(PathOrdering, FreeOperatorsFollowLess) {
    std::vector<fs::path> sample;
    for (const order_row& r : order_rows) {
        sample.emplace_back(r.left, fs::no_check);
        sample.emplace_back(r.right, fs::no_check);
    }
    for (const fs::path& a : sample) {
        for (const fs::path& b : sample) {
            SCOPED_TRACE("'" + a.string() + "' and '" + b.string() + "'");
            // Both directions come from operator< alone, and the other five operators are held to
            // these two answers.
            const bool lt = a < b, gt = b < a;
            EXPECT_EQ(a == b, !lt && !gt);
            EXPECT_EQ(a != b, lt || gt);
            EXPECT_EQ(a > b, gt);
            EXPECT_EQ(a <= b, !gt);
            EXPECT_EQ(a >= b, !lt);
            // Equal element sequences and only those compare equal here.
            EXPECT_EQ(a == b, a.string() == b.string());
        }
    }
}

// The source "/../x/./y/" must print as the stored "/x/y". The '|' proves that the operator
// returns the stream for chaining and that nothing, such as a closing quote, follows the text.
TEST(PathOutput, WritesTheStoredText) {
    for (const char* s : {"", "/", "a/b", "/../x/./y/", "a b"}) {
        const fs::path p(s, fs::no_check);
        std::ostringstream out;
        out << p << '|';
        EXPECT_EQ(out.str(), p.string() + "|");
    }
}

} // namespace
