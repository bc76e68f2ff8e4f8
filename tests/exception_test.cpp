// filesystem_error: classification, message texts, shared records, and
// construction when memory runs out.

#include "detail.hpp"
#include "failing_new.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace fs = ketra::filesystem;

namespace {

// Every allocation fails while one of these lives.
struct failing_allocations {
    // The failure point is set before the window opens, so the very first allocation inside it
    // already fails.
    failing_allocations() {
        failing_new::reset(1);
        failing_new::open_window();
    }
    // Restores allocation when a test leaves early, also when an exception passes through. A test
    // that needs memory sooner calls end() itself; it is static because it touches only the state
    // of failing_new.
    ~failing_allocations() { end(); }
    static void end() {
        failing_new::close_window();
        failing_new::reset(0);
    }
};

const fs::path p_a("a", fs::no_check);
const fs::path p_b("b/c", fs::no_check);

// The wording belongs to the platform and the locale, so expectations ask strerror instead of
// fixing a text. The result is copied into a string because a later strerror call may overwrite
// its buffer.
std::string desc(int e) {
    return std::strerror(e);
}

// ---- classification ---------------------------------------------------------------

struct mapping_case {
    int sys_err;
    fs::error_code expected;
};

class ErrorNumberMapping : public ::testing::TestWithParam<mapping_case> {};

// Runs both constructors that take an error number, with one path and with two, so that they
// cannot classify differently.
TEST_P(ErrorNumberMapping, ClassifiesTheNumberAndKeepsItUnchanged) {
    const mapping_case c = GetParam();
    const fs::filesystem_error e("who", p_a, c.sys_err);
    EXPECT_EQ(e.category_code(), c.expected);
    EXPECT_EQ(e.system_code(), c.sys_err);
    const fs::filesystem_error e2("who", p_a, p_b, c.sys_err);
    EXPECT_EQ(e2.category_code(), c.expected);
    EXPECT_EQ(e2.system_code(), c.sys_err);
}

// Several numbers may share a class: EAGAIN, EBUSY and ETXTBSY all give resource_busy. The class
// alone cannot give the number back, which is why the test also checks system_code(). Unlisted
// numbers keep theirs too: -5 is classed unmapped_system_failure and still answers -5.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorNumberMapping,
    ::testing::Values(
        mapping_case{EACCES, fs::access_denied}, mapping_case{EROFS, fs::read_only_volume},
        mapping_case{EIO, fs::io_failure}, mapping_case{ENAMETOOLONG, fs::name_too_long},
        mapping_case{ENOENT, fs::no_such_entry}, mapping_case{ENOTDIR, fs::not_a_directory},
        mapping_case{EAGAIN, fs::resource_busy}, mapping_case{EBUSY, fs::resource_busy},
        mapping_case{ETXTBSY, fs::resource_busy}, mapping_case{EEXIST, fs::entry_exists},
        mapping_case{ENOTEMPTY, fs::directory_not_empty}, mapping_case{EISDIR, fs::is_a_directory},
        mapping_case{ENOSPC, fs::no_space_left}, mapping_case{ENOMEM, fs::no_memory},
        mapping_case{EMFILE, fs::too_many_open_files},
        // Not in the table: zero, negative, and an ordinary unlisted number.
        mapping_case{0, fs::unmapped_system_failure}, mapping_case{-5, fs::unmapped_system_failure},
        mapping_case{ELOOP, fs::unmapped_system_failure},
        // EXDEV is outside_directory only where a confined directory refuses
        // a name, never by the table.
        mapping_case{EXDEV, fs::unmapped_system_failure}));

// Pins the numbers themselves, so that reordering the enumeration or putting a new enumerator in
// the middle is noticed. Because the highest value here, 16, is checked, a shift anywhere below it
// that carries through to the end shows as well.
TEST(ErrorCode, EnumeratorValuesAreFixed) {
    EXPECT_EQ(fs::no_failure, 0);
    EXPECT_EQ(fs::unmapped_system_failure, 1);
    EXPECT_EQ(fs::library_detected_failure, 2);
    EXPECT_EQ(fs::access_denied, 3);
    EXPECT_EQ(fs::no_such_entry, 7);
    EXPECT_EQ(fs::not_a_directory, 8);
    EXPECT_EQ(fs::is_a_directory, 12);
    EXPECT_EQ(fs::too_many_open_files, 15);
    EXPECT_EQ(fs::outside_directory, 16);
}

// ---- the four forms ------------------------------------------------------------------

TEST(FilesystemError, WhoAndMessageForm) {
    // No system call is behind this form, so the number is 0 and the class is the general one for
    // failures the library found itself. The text has no path part at all.
    const fs::filesystem_error e("ketra::filesystem::path", "bad thing");
    EXPECT_EQ(e.who(), "ketra::filesystem::path");
    EXPECT_STREQ(e.what(), "ketra::filesystem::path: bad thing");
    EXPECT_EQ(e.system_code(), 0);
    EXPECT_EQ(e.category_code(), fs::library_detected_failure);
    EXPECT_TRUE(e.path1().empty());
    EXPECT_TRUE(e.path2().empty());
}

TEST(FilesystemError, PathMessageAndCodeFormKeepsTheCode) {
    for (fs::error_code code : {fs::not_a_directory, fs::is_a_directory}) {
        // The class comes from the argument, not from the message: the same "is a directory" text
        // is passed with not_a_directory too, and each code must come back as given. The number
        // stays 0.
        const fs::filesystem_error e("ketra::filesystem::file_size", p_b, "invalid: is a directory",
                                     code);
        EXPECT_EQ(e.category_code(), code);
        EXPECT_EQ(e.system_code(), 0);
        EXPECT_EQ(e.path1().string(), "b/c");
        EXPECT_TRUE(e.path2().empty());
        EXPECT_STREQ(e.what(), "ketra::filesystem::file_size: \"b/c\": invalid: is a directory");
    }
}

TEST(FilesystemError, OnePathErrorNumberForm) {
    const fs::filesystem_error e("ketra::filesystem::is_directory", p_b, ENOENT);
    EXPECT_EQ(e.who(), "ketra::filesystem::is_directory");
    EXPECT_EQ(e.path1().string(), "b/c");
    EXPECT_TRUE(e.path2().empty());
    EXPECT_EQ(std::string(e.what()), "ketra::filesystem::is_directory: \"b/c\": " + desc(ENOENT));
}

TEST(FilesystemError, EmptyPathIsStillQuoted) {
    // An empty path given to a path form still takes its place in the text as "". Only the form
    // used decides how many quoted parts appear, not whether a path has content.
    const fs::filesystem_error e("ketra::filesystem::current_path", fs::path(), EACCES);
    EXPECT_EQ(std::string(e.what()), "ketra::filesystem::current_path: \"\": " + desc(EACCES));
}

TEST(FilesystemError, TwoPathErrorNumberFormListsPathsInOrder) {
    const fs::filesystem_error e("ketra::filesystem::rename", p_a, p_b, EEXIST);
    EXPECT_EQ(e.path1().string(), "a");
    EXPECT_EQ(e.path2().string(), "b/c");
    // The two paths are parted by a comma inside one section, and the description follows after a
    // colon: rename: "a", "b/c": and then the text for EEXIST.
    EXPECT_EQ(std::string(e.what()), "ketra::filesystem::rename: \"a\", \"b/c\": " + desc(EEXIST));
}

TEST(FilesystemError, UnmappedNumberIsStillDescribed) {
    // ELOOP has no class of its own, but its description comes from the number and not from the
    // class, so nothing is lost in the text.
    const fs::filesystem_error e("w", p_a, ELOOP);
    EXPECT_EQ(std::string(e.what()), "w: \"a\": " + desc(ELOOP));
}

// ---- sharing ---------------------------------------------------------------------------

TEST(FilesystemError, CopiesShareOneRecordThatOutlivesTheOriginal) {
    // Held by pointer so that the original can be destroyed at a chosen point while its copies
    // live on.
    auto original = std::make_unique<fs::filesystem_error>("w", p_a, p_b, EIO);
    const char* text = original->what();
    const fs::path* first = &original->path1();
    fs::filesystem_error copy(*original);
    // Starts with a record and a class of its own, so the assignment has to replace both; the last
    // check expects io_failure, not library_detected_failure.
    fs::filesystem_error assigned("other", "x");
    assigned = *original;
    EXPECT_EQ(copy.what(), text);
    EXPECT_EQ(assigned.what(), text);
    EXPECT_EQ(&copy.path1(), first);
    original.reset();
    // The address alone would not show that the record is still alive, so the next line reads the
    // whole text through it.
    EXPECT_EQ(copy.what(), text);
    EXPECT_EQ(std::string(copy.what()), "w: \"a\", \"b/c\": " + desc(EIO));
    EXPECT_EQ(copy.system_code(), EIO);
    EXPECT_EQ(assigned.category_code(), fs::io_failure);
}

TEST(FilesystemError, CrossesTheLibraryBoundaryAsItsOwnType) {
    try {
        // The space is not allowed by portable_name, so the library throws. Catching
        // std::exception and casting down succeeds only if the library and this test agree on the
        // type's run-time identity.
        fs::path bad("a b", fs::portable_name);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e);
        ASSERT_NE(fe, nullptr);
        EXPECT_EQ(fe->who(), "ketra::filesystem::path");
    }
}

TEST(SystemErrorCode, ReadsTheCallingThreadsErrno) {
    // Two different values in turn show that errno is read at each call, and that 0 is passed on
    // as it is.
    errno = EROFS;
    EXPECT_EQ(fs::detail::system_error_code(), EROFS);
    errno = 0;
    EXPECT_EQ(fs::detail::system_error_code(), 0);
}

// ---- construction without memory --------------------------------------------------------

TEST(FilesystemError, ConstructorSwallowsAllocationFailure) {
    // The texts are built while memory is still available; otherwise making the arguments would
    // fail before any constructor was entered.
    const std::string who("ketra::filesystem::copy_file");
    const std::string msg("message");
    struct outcome {
        int code;
        fs::error_code category;
    };
    auto check = [](const fs::filesystem_error& e, outcome want) {
        EXPECT_STREQ(e.what(), "");
        EXPECT_TRUE(e.who().empty());
        EXPECT_TRUE(e.path1().empty());
        EXPECT_TRUE(e.path2().empty());
        EXPECT_EQ(e.system_code(), want.code);
        EXPECT_EQ(e.category_code(), want.category);
        // A copy of a record-less exception has no record either.
        const fs::filesystem_error copy(e);
        EXPECT_STREQ(copy.what(), "");
    };
    {
        failing_allocations oom;
        // None of the four may throw. If one let std::bad_alloc out, unwinding would destroy oom
        // and so restore allocation before gtest reports it.
        const fs::filesystem_error e1(who, msg);
        const fs::filesystem_error e2(who, p_a, msg, fs::is_a_directory);
        const fs::filesystem_error e3(who, p_a, ENOSPC);
        const fs::filesystem_error e4(who, p_a, p_b, EMFILE);
        // The checks copy exceptions and may make gtest allocate, so memory has to be back before
        // they run.
        failing_allocations::end();
        // Number and class need no record: the first two keep the class fixed by their form or
        // argument with number 0, the last two keep the number and the class derived from it.
        check(e1, {0, fs::library_detected_failure});
        check(e2, {0, fs::is_a_directory});
        check(e3, {ENOSPC, fs::no_space_left});
        check(e4, {EMFILE, fs::too_many_open_files});
    }
}

} // namespace
