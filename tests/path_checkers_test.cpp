// Answers of the seven name checkers.

#include "filesystem/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fs = ketra::filesystem;

namespace {

// Pins down the name checkers from two sides. A table gives whole names with the expected answer
// of five checkers, and the first test runs every row through them and through two more that must
// accept everything. The second test sweeps all 256 character values in the middle of a name and
// compares two checkers with character sets written out here. No state passes between the tests.
struct checker_row {
    std::string name;
    bool posix, windows, portable, file, directory;
};

// The five flags are positional, so a swapped pair still compiles. The row with an embedded NUL
// passes the length 3, since a plain literal would end at "a". The rows with \x1f and \x7f split
// the literal because a hex escape would also swallow the following 'b', itself a hex digit.
const checker_row checker_rows[] = {
    // name                         posix  windows portable file   dir
    {"", false, false, true, true, true},
    {".", true, true, true, true, true},
    {"..", true, true, true, true, true},
    {"...", true, false, false, false, false},
    {"a", true, true, true, true, true},
    {"A1_b-c", true, true, true, true, true},
    {"-a", true, true, false, false, false},
    {".a", true, true, false, false, false},
    {"..a", true, true, false, false, false},
    {"a.", true, false, false, false, false},
    {"a ", false, false, false, false, false},
    {" a", false, true, false, false, false},
    {"a b", false, true, false, false, false},
    {"a:b", false, false, false, false, false},
    {"a\\b", false, false, false, false, false},
    {"a/b", false, false, false, false, false},
    {"a*b", false, true, false, false, false},
    {"a?b", false, true, false, false, false},
    {std::string("a\0b", 3), false, false, false, false, false},
    {"a\x1f"
     "b",
     false, false, false, false, false},
    {"a\x7f"
     "b",
     false, true, false, false, false},
    {"a\"b", false, false, false, false, false},
    {"a<b", false, false, false, false, false},
    {"a>b", false, false, false, false, false},
    {"a|b", false, false, false, false, false},
    {"\xe9", false, true, false, false, false},
    {"a.t", true, true, true, true, false},
    {"abc.txt", true, true, true, true, false},
    {"abc.text", true, true, true, false, false},
    {"a.b.c", true, true, true, false, false},
    {"longer_name_without_dot", true, true, true, true, true},
    {"CON", true, true, true, true, true},
};

TEST(NameCheckers, AnswerEveryRowOfTheTable) {
    for (const checker_row& r : checker_rows) {
        // The length tells apart names that print alike or badly, such as the empty one and those
        // with control characters.
        SCOPED_TRACE("name \"" + r.name + "\" (length " + std::to_string(r.name.size()) + ")");
        // These two must accept even "" and the name with a NUL, so they have no column in the
        // table.
        EXPECT_TRUE(fs::native(r.name));
        EXPECT_TRUE(fs::no_check(r.name));
        EXPECT_EQ(fs::portable_posix_name(r.name), r.posix);
        EXPECT_EQ(fs::windows_name(r.name), r.windows);
        EXPECT_EQ(fs::portable_name(r.name), r.portable);
        EXPECT_EQ(fs::portable_file_name(r.name), r.file);
        EXPECT_EQ(fs::portable_directory_name(r.name), r.directory);
    }
}

// Each single character against the two character sets: 65 portable
// characters, 39 forbidden on Windows (NUL and the other controls included).
TEST(NameCheckers, SingleCharacterSets) {
    const std::string portable =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
    const std::string forbidden = "<>:\"/\\|";
    int portable_count = 0, forbidden_count = 0;
    // An int counter, since a char could not reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c) {
        // Framed by letters so that the trailing-dot and trailing-blank rules
        // do not interfere.
        const std::string name = std::string("a") + static_cast<char>(c) + "a";
        SCOPED_TRACE("character " + std::to_string(c));
        const bool in_portable = portable.find(static_cast<char>(c)) != std::string::npos;
        // Control characters are tested by value, which covers NUL and keeps them out of the
        // literal above.
        const bool in_forbidden =
            c < 0x20 || forbidden.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(fs::portable_posix_name(name), in_portable);
        EXPECT_EQ(fs::windows_name(name), !in_forbidden);
        // Counts the checker's own answers, not the expected ones: 26 + 26 letters, 10 digits and
        // 3 marks make 65, and 32 controls plus 7 listed characters make 39.
        portable_count += fs::portable_posix_name(name);
        forbidden_count += !fs::windows_name(name);
    }
    EXPECT_EQ(portable_count, 65);
    EXPECT_EQ(forbidden_count, 39);
}

} // namespace
