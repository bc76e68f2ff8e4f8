// The path class answers common cases by shortcuts: sources made only of
// plain names are appended in one pass without calling the library's own
// checkers, portable_name is judged in one pass over the name, operator<
// decides at the first differing byte, and normalization and the removal of
// ".." after the root each work in one pass. Each must agree with the long
// way round (normalization: a stack of elements) over every short input of a
// small alphabet; the one-pass rewrites also on long texts.

#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"
#include "path_elements.hpp"
#include "path_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;

using test_support::all_strings;

namespace {

// Checkers with the same answers as the library's, which the library cannot
// recognise and so has to call for every name.
bool caller_portable_name(const std::string& name) {
    return fs::portable_name(name);
}
bool caller_no_check(const std::string&) {
    return true;
}

// The text, or the error message, that appending src to a path holding base
// leaves behind; after an error, also the text as the failure left it.
std::string append_outcome(const std::string& base, const std::string& src,
                           fs::name_check_fn checker) {
    fs::path p(base, fs::no_check);
    try {
        p.m_path_append(src, checker);
        return p.string();
    } catch (const fs::filesystem_error& e) {
        return std::string("error: ") + e.what() + " leaving " + p.string();
    }
}

TEST(PathEquivalence, AppendingUnderTheLibraryCheckersMatchesCallingThem) {
    // The tails alone, and behind prefixes that put them across the 16-byte
    // steps of a vector scan and across the 64 bytes above which the scan
    // goes byte by byte; a prefix without a trailing '/' runs into the
    // tail's first element.
    const std::vector<std::string> tails = all_strings("a./- \xE9", 5);
    const std::vector<std::string> short_tails = all_strings("a./- \xE9", 4);
    const std::string prefixes[] = {"",
                                    "abcdefghijk/",
                                    "abcdefghijklmn",
                                    "../abcdefghij",
                                    std::string(59, 'p').replace(29, 1, "/"),
                                    std::string(61, 'q').replace(40, 1, "/")};
    std::vector<std::string> sources;
    for (const std::string& prefix : prefixes)
        for (const std::string& tail : prefix.empty() ? tails : short_tails)
            sources.push_back(prefix + tail);
    const std::pair<fs::name_check_fn, fs::name_check_fn> checkers[] = {
        {fs::portable_name, caller_portable_name},
        {fs::no_check, caller_no_check},
        {fs::native, caller_no_check},
    };
    const char* const bases[] = {"", "/", ".", "x", "x/y", "/x", ".."};
    for (const auto& pair : checkers)
        for (const char* base : bases)
            for (const std::string& src : sources) {
                const std::string fast = append_outcome(base, src, pair.first);
                const std::string slow = append_outcome(base, src, pair.second);
                if (fast != slow) {
                    ADD_FAILURE() << "base \"" << base << "\" source \"" << src << "\": " << fast
                                  << " <> " << slow;
                    return;
                }
            }
}

TEST(PathEquivalence, EveryByteIsJudgedAsTheCheckerJudgesIt) {
    // Each byte alone, inside a name and beginning or ending one, at every
    // position of a 16-byte step and behind a name that fills a whole step.
    for (int b = 0; b < 256; ++b) {
        const std::string c(1, static_cast<char>(b));
        const std::string sources[] = {c,
                                       "x" + c + "y",
                                       "x/" + c,
                                       c + "/y",
                                       "abcdefghijklmno" + c + "/q",
                                       "abcdefghijklmnopqrstuvwxyz0123/" + c + "_",
                                       std::string(47, 'k') + c};
        for (const std::string& src : sources) {
            const std::string fast = append_outcome("", src, fs::portable_name);
            const std::string slow = append_outcome("", src, caller_portable_name);
            ASSERT_EQ(fast, slow) << "byte " << b << " in \"" << src << "\"";
        }
    }
}

TEST(PathEquivalence, PortableNameIsTheConjunctionOfItsRules) {
    // Every name of up to two bytes, and longer names over the bytes that
    // the rules single out.
    std::vector<std::string> names;
    for (int a = 0; a < 256; ++a) {
        names.emplace_back(1, static_cast<char>(a));
        for (int b = 0; b < 256; ++b)
            names.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    for (const std::string& n : all_strings("a.- _:\x01\xE9", 5))
        names.push_back(n);
    for (const std::string& n : names) {
        const bool expected =
            n.empty() || n == "." || n == ".." ||
            (fs::windows_name(n) && fs::portable_posix_name(n) && n[0] != '.' && n[0] != '-');
        ASSERT_EQ(fs::portable_name(n), expected) << "name \"" << n << "\"";
    }
}

// A path holding exactly text, whatever its shape: the leaf of an empty path
// replaced by it. (A text with a NUL byte cannot be given this way.)
fs::path raw_path(const std::string& text) {
    fs::path p;
    p.m_replace_leaf(text.c_str());
    return p;
}

std::string normalized(fs::path p) {
    p.normalize();
    return p.string();
}

TEST(PathEquivalence, NormalizingMatchesTheElementStack) {
    // Every text of up to 11 bytes over three, whatever its shape: empty
    // elements, a trailing '/', "." "..." "..a" and "a.." elements, ".."
    // right after a root.
    for (const std::string& text : all_strings("a./", 11)) {
        const fs::path p = raw_path(text);
        ASSERT_EQ(p.string(), text);
        ASSERT_EQ(normalized(p), test_support::reference_normalize(text))
            << "text \"" << text << "\"";
    }
    // Texts with NUL bytes, as no_check builds them.
    for (const std::string& src : all_strings(std::string("a./\0", 4), 8)) {
        const fs::path p(src, fs::no_check);
        ASSERT_EQ(normalized(p), test_support::reference_normalize(p.string()))
            << "text \"" << p.string() << "\"";
    }
}

TEST(PathEquivalence, AppendingMatchesThePlainSteps) {
    // Every source of up to 10 bytes over three behind bases with and
    // without a root, so that ".." lands right after a root at the start
    // of the source and after appending; under no_check, which the grammar
    // skips, and under a checker it has to call.
    const char* const bases[] = {"", "/", ".", "x", "/x", "..", "x/.."};
    const std::vector<std::string> sources = all_strings("a./", 10);
    for (const char* base : bases) {
        const fs::path start(base, fs::no_check);
        for (const std::string& src : sources) {
            const std::string expected = test_support::reference_append(start.string(), src);
            ASSERT_EQ(test_support::reference_append<std::string>(start.string(), src), expected)
                << "base \"" << base << "\" source \"" << src << "\"";
            for (fs::name_check_fn checker : {fs::no_check, caller_no_check}) {
                fs::path p(start);
                p.m_path_append(src, checker);
                ASSERT_EQ(p.string(), expected)
                    << "base \"" << base << "\" source \"" << src << "\"";
            }
        }
    }
}

// Whole repetitions of piece behind head, up to size bytes.
std::string repeated(const std::string& head, const std::string& piece, std::size_t size) {
    std::string out(head);
    while (out.size() + piece.size() <= size)
        out += piece;
    return out;
}

// About size bytes of elements drawn from a fixed seed, so that a failure
// repeats. The share of ".." changes every few hundred elements, so that
// chains of names grow deep and are then climbed back out of, down to the
// root or to leading "..". with_nul adds NUL bytes to the names.
std::string random_text(std::size_t size, std::uint32_t seed, bool with_nul) {
    std::mt19937 gen(seed);
    const std::string names[] = {
        "a", "bc", ".", "...", "..x", "x..", "", "d", std::string(1, '\0')};
    const std::size_t name_count = with_nul ? 9 : 8;
    std::string out = gen() % 2 ? "/" : "";
    unsigned dot_dot_percent = 0;
    for (std::size_t i = 0; out.size() < size; ++i) {
        if (i % 300 == 0)
            dot_dot_percent = 10 + gen() % 80;
        if (gen() % 100 < dot_dot_percent)
            out += "..";
        else
            out += names[gen() % name_count];
        out += '/';
    }
    out.pop_back();
    return out;
}

// Whether two long texts are equal; if not, where they first differ.
testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
    if (actual == expected)
        return testing::AssertionSuccess();
    std::size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    const std::size_t from = i < 20 ? 0 : i - 20;
    return testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
           << i << ": \"" << actual.substr(from, 40) << "\" <> \"" << expected.substr(from, 40)
           << "\"";
}

struct long_text {
    const char* what;
    std::string text;
    bool portable; // every name is one that portable_name accepts
};

void check_long_texts(std::size_t size) {
    const std::size_t deep = size / 5;
    const long_text texts[] = {
        {"pairs", repeated("", "a/b/../c/../../", size), true},
        {"deep chain", repeated("", "a/", 2 * deep) + repeated("..", "/..", 3 * deep), true},
        {"past a name below the root", repeated("/a", "/..", size), true},
        {"after the root", repeated("/..", "/..", size), true},
        {"past the first name", repeated("x", "/..", size), true},
        {"odd elements", repeated("../", "a/..x/.../../../b//./../", size), false},
        {"random 1", random_text(size, 1, false), false},
        {"random 2", random_text(size, 2, false), false},
        {"random with NUL bytes", random_text(size, 3, true), false},
    };
    for (const long_text& t : texts) {
        SCOPED_TRACE(std::string(t.what) + ", " + std::to_string(t.text.size()) + " bytes");
        if (t.text.find('\0') == std::string::npos) {
            EXPECT_TRUE(
                same_text(normalized(raw_path(t.text)), test_support::reference_normalize(t.text)));
        }
        const fs::path built(t.text, fs::no_check);
        EXPECT_TRUE(same_text(built.string(), test_support::reference_append("", t.text)));
        if (t.portable) {
            EXPECT_TRUE(same_text(fs::path(t.text, fs::portable_name).string(), built.string()));
        }
        EXPECT_TRUE(
            same_text(normalized(built), test_support::reference_normalize(built.string())));
    }
}

// Results only; the times are the benchmark's business.
TEST(PathEquivalence, OneMebibyteTextsMatchThePlainSteps) {
    check_long_texts(std::size_t(1) << 20);
}

TEST(PathEquivalence, TwoMebibyteTextsMatchThePlainSteps) {
    check_long_texts(std::size_t(2) << 20);
}

// The elements of a stored text, split step by step as the iterator is
// documented to do: the root "/" first, then one '/' skipped after each
// element and the next element running to the next '/', until the position
// reaches the end of the text.
std::vector<std::string> reference_elements(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty())
        return out;
    std::string::size_type offset = 0;
    std::string::size_type stop = text.find('/');
    std::string element = stop == 0 ? "/" : text.substr(0, stop);
    for (;;) {
        out.push_back(element);
        offset += element.size();
        if (offset == text.size())
            return out;
        if (text[offset] == '/')
            ++offset;
        if (offset == text.size())
            return out; // an iterator at the end of the text equals end()
        stop = text.find('/', offset);
        element =
            text.substr(offset, stop == std::string::npos ? std::string::npos : stop - offset);
    }
}

TEST(PathEquivalence, OrderingAndIterationMatchTheElementSequences) {
    // Texts with roots, doubled separators (kept by no_check), names below
    // and above '/', and, by replacing a leaf with nothing, a trailing '/';
    // also behind common prefixes long enough that the texts first differ
    // beyond their first eight bytes.
    const std::pair<const char*, std::size_t> families[] = {
        {"", 4}, {"abcdefg/", 3}, {"/abcdefghijklmn", 3}};
    std::vector<fs::path> paths;
    for (const auto& family : families)
        for (const std::string& tail : all_strings("a/.!b", family.second)) {
            const std::string src = family.first + tail;
            paths.emplace_back(src, fs::no_check);
            fs::path cut(src, fs::no_check);
            cut.m_replace_leaf("");
            paths.push_back(cut);
        }
    std::vector<std::vector<std::string>> elements;
    for (const fs::path& p : paths) {
        elements.push_back(reference_elements(p.string()));
        const std::vector<std::string> walked(p.begin(), p.end());
        ASSERT_EQ(walked, elements.back()) << "text \"" << p.string() << "\"";
    }
    for (std::size_t i = 0; i < paths.size(); ++i)
        for (std::size_t j = 0; j < paths.size(); ++j) {
            const bool expected = std::lexicographical_compare(
                elements[i].begin(), elements[i].end(), elements[j].begin(), elements[j].end());
            if ((paths[i] < paths[j]) != expected) {
                ADD_FAILURE() << "\"" << paths[i].string() << "\" < \"" << paths[j].string()
                              << "\" should be " << expected;
                return;
            }
        }
}

} // namespace
