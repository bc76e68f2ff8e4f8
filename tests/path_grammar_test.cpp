// Construction from strings, the append grammar, operator/=, m_replace_leaf
// and the native string forms. The default check stays portable_name in this
// program.

#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fs = ketra::filesystem;

namespace {

// Marks a row whose source must throw. It is compared as a pointer, so the empty string remains an
// ordinary expected text.
const char* const refused = nullptr;

struct construction_row {
    const char* source;
    const char* portable; // stored text under portable_name, or refused
    // Null unless portable is refused. expect_refused appends it to a std::string, so it must be
    // set in every refused row.
    const char* refused_name;
    const char* unchecked; // stored text under no_check
};

// A trailing separator and "." elements vanish and ".." right after the root is dropped, but
// "a/.." stays, since appending does not normalize. After a separator has been passed, a further
// '/' begins the next name: "a//b" yields the names "a" and "/b". In ".//" the leading "." gives
// way to the name "/", so no_check stores just "/".
const construction_row construction_rows[] = {
    {"", "", nullptr, ""},
    {"/", "/", nullptr, "/"},
    {"a", "a", nullptr, "a"},
    {"a/", "a", nullptr, "a"},
    {"/a/b/", "/a/b", nullptr, "/a/b"},
    {".", ".", nullptr, "."},
    {"./", ".", nullptr, "."},
    {"./a", "a", nullptr, "a"},
    {"a/.", "a", nullptr, "a"},
    {"a/./b", "a/b", nullptr, "a/b"},
    {"/./a", "/a", nullptr, "/a"},
    {"..", "..", nullptr, ".."},
    {"./..", "..", nullptr, ".."},
    {"../a", "../a", nullptr, "../a"},
    {"a/..", "a/..", nullptr, "a/.."},
    {"x/../..", "x/../..", nullptr, "x/../.."},
    {"/..", "/", nullptr, "/"},
    {"/../a", "/a", nullptr, "/a"},
    {"/../../a", "/a", nullptr, "/a"},
    {"/../..", "/", nullptr, "/"},
    {"a.b.c", "a.b.c", nullptr, "a.b.c"},
    {"...", refused, "...", "..."},
    {"..a", refused, "..a", "..a"},
    {".profile", refused, ".profile", ".profile"},
    {"-a", refused, "-a", "-a"},
    {"a b", refused, "a b", "a b"},
    {"//", refused, "/", "//"},
    {"a//b", refused, "/b", "a//b"},
    {"/..a", refused, "..a", "/..a"},
    {"/.a", refused, ".a", "/.a"},
    {".//", refused, "/", "/"},
    {"a/b c/d", refused, "b c", "a/b c/d"},
};

// Takes a plain function pointer, so the callers' lambdas must not capture anything; the source
// reaches them as the argument.
void expect_refused(void (*construct)(const char*), const construction_row& r) {
    try {
        construct(r.source);
        ADD_FAILURE() << "not refused";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.who(), "ketra::filesystem::path");
        // The message quotes the single refused name and then the whole source, not just the part
        // read so far: "a/b c/d" reports "b c" in "a/b c/d".
        EXPECT_EQ(std::string(e.what()), std::string("ketra::filesystem::path: invalid name \"") +
                                             r.refused_name + "\" in path: \"" + r.source + "\"");
        EXPECT_EQ(e.category_code(), fs::library_detected_failure);
        // The library itself refused the name, so there is no operating system error to report.
        EXPECT_EQ(e.system_code(), 0);
    }
}

TEST(PathConstruction, StoredTextUnderEachConstructor) {
    for (const construction_row& r : construction_rows) {
        SCOPED_TRACE(std::string("source '") + r.source + "'");
        if (r.portable != refused) {
            EXPECT_EQ(fs::path(r.source).string(), r.portable);
            EXPECT_EQ(fs::path(std::string(r.source)).string(), r.portable);
            EXPECT_EQ(fs::path(r.source, fs::portable_name).string(), r.portable);
        } else {
            expect_refused([](const char* s) { fs::path p(s); }, r);
            // Braces are needed here: with parentheses the line would declare a function p taking
            // a std::string parameter named s, and nothing would be constructed or thrown.
            expect_refused([](const char* s) { fs::path p{std::string(s)}; }, r);
            expect_refused([](const char* s) { fs::path p(s, fs::portable_name); }, r);
        }
        EXPECT_EQ(fs::path(r.source, fs::no_check).string(), r.unchecked);
        // native accepts the same names as no_check in these rows, including those with blanks or
        // a leading '/'.
        EXPECT_EQ(fs::path(std::string(r.source), fs::native).string(), r.unchecked);
    }
}

TEST(PathConstruction, RefusalMessageForABlank) {
    try {
        fs::path p("a b");
        ADD_FAILURE() << "not refused";
    } catch (const fs::filesystem_error& e) {
        EXPECT_STREQ(e.what(), "ketra::filesystem::path: invalid name \"a b\" in path: \"a b\"");
    }
}

// The checker sees each name once, left to right, with exactly its characters,
// and never the root, separators, "." or "..".
std::string seen;
// Records the name before judging it, so a refused "stop" still shows up in seen.
bool recording_check(const std::string& name) {
    seen += "[" + name + "]";
    return name != "stop";
}

// In "a/stop/c" the refusal ends the parse, so "c" is never offered to the checker.
TEST(PathAppend, CheckerSeesEachNameOnce) {
    struct {
        const char* source;
        const char* calls;
    } rows[] = {
        {"/a/./b/../c/", "[a][b][c]"}, {"./../x", "[x]"}, {"a//b", "[a][/b]"},
        {"a/stop/c", "[a][stop]"},     {"", ""},          {"/", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.source);
        // seen is shared by all rows and the checker only appends to it.
        seen.clear();
        try {
            // Only the "stop" row is meant to throw; the calls recorded up to then are the result,
            // so the exception is dropped.
            fs::path p(r.source, recording_check);
        } catch (const fs::filesystem_error&) {
        }
        EXPECT_EQ(seen, r.calls);
    }
}

// A refused name leaves the elements before it and the separator meant for it.
TEST(PathAppend, RefusalLeavesThePrefix) {
    fs::path p("x", fs::no_check);
    // "a" is accepted and makes "x/a", then the separator is written before "stop" is judged.
    // Nothing is rolled back, so a caller that catches the error holds a changed path.
    EXPECT_THROW(p.m_path_append("a/stop/c", recording_check), fs::filesystem_error);
    EXPECT_EQ(p.string(), "x/a/");
}

// A root on the right merely acts as the separator, a "." on the left gives way to what follows,
// and ".." cannot climb above a root but is kept after a name. Appending "a b" succeeds although
// the default check would refuse it: names already held by a path are not judged again.
TEST(PathAppend, OperatorSlashEqualsTable) {
    struct {
        const char *left, *right, *result;
    } rows[] = {
        {"a", "b", "a/b"},         {"a", "/b", "a/b"},  {"", "/b", "/b"},
        {"/", "b", "/b"},          {"/", "/b", "/b"},   {"/", "..", "/"},
        {"/", "../a", "/a"},       {"/", "../..", "/"}, {"/a", "..", "/a/.."},
        {".", "b", "b"},           {".", "/b", "b"},    {".", ".", "."},
        {".", "..", ".."},         {"", ".", "."},      {"a", ".", "a"},
        {"a", "/", "a"},           {"a", "", "a"},      {"a/b", "..", "a/b/.."},
        {"a/b", "a/b", "a/b/a/b"}, {"", "", ""},        {"a", "a b", "a/a b"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("'") + r.left + "' /= '" + r.right + "'");
        fs::path left(r.left, fs::no_check);
        const fs::path right(r.right, fs::no_check);
        // The operator must return the left operand itself, not a copy.
        EXPECT_EQ(&(left /= right), &left);
        EXPECT_EQ(left.string(), r.result);
        // Starts from a fresh left path, because the one above has already been changed.
        EXPECT_EQ((fs::path(r.left, fs::no_check) / right).string(), r.result);
    }
}

// Source and destination are the same object, so an append that read its source while growing it
// would pick up text it had just written. "/a" must become "/a/a" and stop there.
TEST(PathAppend, SelfAppendUsesTheTextAsItWas) {
    const char* rows[][2] = {
        {"a/b", "a/b/a/b"}, {"/a", "/a/a"}, {".", "."}, {"/", "/"}, {"", ""}, {"..", "../.."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r[0]);
        fs::path p(r[0], fs::no_check);
        const fs::path& self = p; // the same object, without a self-assignment warning
        p /= self;
        EXPECT_EQ(p.string(), r[1]);
        fs::path q(r[0], fs::no_check);
        // The same overlap through the member function, with the path's own string as the source.
        q.m_path_append(q.string(), fs::no_check);
        EXPECT_EQ(q.string(), r[1]);
    }
}

// The replacement bypasses both the checker and the grammar: "c d/." keeps its blank and its final
// ".". The separator before the leaf survives, so an empty replacement turns "a/b/c" into "a/b/".
// For "/" the leaf is the whole text, and the root is replaced too.
TEST(PathReplaceLeaf, ReplacesTheLastElementUnchecked) {
    const char* rows[][3] = {
        {"dir/old", "x", "dir/x"},
        {"/dummy", "x", "/x"},
        {"a", "x", "x"},
        {"/", "x", "x"},
        {"", "x", "x"},
        {"a/b", "..", "a/.."},
        {"a/b", "c d/.", "a/c d/."},
        {"a/b/c", "", "a/b/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r[0]) + " <- " + r[2]);
        fs::path p(r[0], fs::no_check);
        p.m_replace_leaf(r[1]);
        EXPECT_EQ(p.string(), r[2]);
    }
}

TEST(PathNativeStrings, EqualTheStoredText) {
    for (const char* s : {"", "/", ".", "a/b", "/usr/lib/x.tar.gz", "a//b", "a b"}) {
        const fs::path p(s, fs::no_check);
        EXPECT_EQ(p.native_file_string(), p.string());
        EXPECT_EQ(p.native_directory_string(), p.string());
    }
    // The native form follows the stored text, from which "." and the trailing separator are
    // already gone, not the source.
    EXPECT_EQ(fs::path("a/./b/", fs::no_check).native_file_string(), "a/b");
}

} // namespace
