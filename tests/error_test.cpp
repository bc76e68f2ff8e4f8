// error, a failure held as a value: what it answers holding none, its
// conversions to and from filesystem_error, raise(), and how copies share
// one record without allocating while each stays its own value.

#include "failing_new.hpp"
#include "fs_error_capture.hpp"

#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace fs = ketra::filesystem;
using test_support::expect_same_failure;

namespace {

// Each noexcept operand is only examined by the compiler, never run, so these checks hold for the
// declarations alone; the tests below look at the behaviour.
static_assert(noexcept(fs::error()), "an empty error is made without throwing");
static_assert(noexcept(static_cast<bool>(fs::error())), "operator bool never throws");
static_assert(noexcept(fs::error().clear()), "clear never throws");
static_assert(noexcept(fs::error(std::declval<const fs::filesystem_error&>())),
              "taking an exception's failure never throws");
static_assert(noexcept(fs::error().what()) && noexcept(fs::error().system_code()) && noexcept(
                  fs::error().category_code()),
              "the accessors that filesystem_error declares noexcept are noexcept");
// is_convertible asks about implicit conversion only. The direct forms used below, fs::error
// err(e) and fs::filesystem_error back(err), still compile, while passing one type where the other
// is expected does not.
static_assert(!std::is_convertible<fs::filesystem_error, fs::error>::value &&
                  !std::is_convertible<fs::error, fs::filesystem_error>::value,
              "the conversions are explicit");

// Built before any test runs, so their own allocations never fall among those the tests count or
// make fail.
const fs::path p_a("a", fs::no_check);
const fs::path p_b("b/c", fs::no_check);

// One exception of each constructor form.
std::vector<fs::filesystem_error> one_of_each_form() {
    // In order: a message alone, a path with a message and a given class, one path with an error
    // number, two paths with an error number. The last two leave the class to be derived from the
    // number.
    return {fs::filesystem_error("ketra::filesystem::default_name_check", "already set"),
            fs::filesystem_error("ketra::filesystem::file_size", p_a, "invalid: is a directory",
                                 fs::is_a_directory),
            fs::filesystem_error("ketra::filesystem::status", p_a, EACCES),
            fs::filesystem_error("ketra::filesystem::rename", p_a, p_b, EEXIST)};
}

using counted_allocations = failing_new::counted;

void expect_holds_none(const fs::error& err) {
    EXPECT_FALSE(err);
    EXPECT_EQ(err.who(), "");
    EXPECT_TRUE(err.path1().empty());
    EXPECT_TRUE(err.path2().empty());
    // Zero for both numbers is what sets an empty error apart; what() must still be a real empty
    // string, since EXPECT_STREQ does not take a null pointer for "".
    EXPECT_EQ(err.system_code(), 0);
    EXPECT_EQ(err.category_code(), fs::no_failure);
    EXPECT_STREQ(err.what(), "");
}

TEST(Error, HoldsNoneWhenMadeAndAfterClear) {
    expect_holds_none(fs::error());
    // Two paths and a number fill every answer, so anything that clear() left behind would show in
    // the check after it.
    fs::error err(fs::filesystem_error("w", p_a, p_b, EIO));
    ASSERT_TRUE(err);
    err.clear();
    expect_holds_none(err);
}

TEST(Error, ConversionsKeepEveryAnswerAndShareTheRecord) {
    for (const fs::filesystem_error& e : one_of_each_form()) {
        SCOPED_TRACE(e.what());
        const fs::error err(e);
        expect_same_failure(err, e);
        // what() gives a const char*, and EXPECT_EQ compares such pointers by address. Equality
        // therefore means the same buffer, not merely an equal text; the path addresses are
        // compared for the same reason.
        EXPECT_EQ(err.what(), e.what());
        EXPECT_EQ(&err.path1(), &e.path1());

        const fs::filesystem_error back(err);
        expect_same_failure(err, back);
        EXPECT_EQ(back.what(), e.what());
        EXPECT_EQ(&back.path2(), &e.path2());
    }
}

TEST(Error, RaiseThrowsTheEqualExceptionSharingTheRecord) {
    for (const fs::filesystem_error& e : one_of_each_form()) {
        SCOPED_TRACE(e.what());
        const fs::error err(e);
        const auto thrown = test_support::caught_error([&] { err.raise(); });
        ASSERT_TRUE(thrown.has_value());
        expect_same_failure(err, *thrown);
        // The address is still the same after the throw and the capture, so neither made a new
        // record.
        EXPECT_EQ(thrown->what(), err.what());
    }
}

TEST(Error, CopiesShareTheRecordWithoutAllocatingAndStayTheirOwnValues) {
    // Building the record allocates, so it happens before counting starts.
    const fs::filesystem_error e("ketra::filesystem::copy_file", p_a, p_b, ENOSPC);
    fs::error original(e);
    fs::error assigned;
    // Starts at a value no count can have, so the check after the block fails if the count was
    // never taken.
    long allocations = -1;
    {
        counted_allocations counting;
        fs::error copy(original);
        assigned = copy;
        fs::error moved(std::move(copy));
        // Read before the first expectation, because gtest may allocate for itself.
        allocations = failing_new::count();
        EXPECT_EQ(moved.what(), e.what());
        // What is moved from holds nothing, rather than a failure without texts.
        EXPECT_FALSE(copy);
        EXPECT_EQ(copy.category_code(), fs::no_failure);
        fs::error target(original);
        // The target already holds a failure, so this also covers a move that has to replace one.
        target = std::move(moved);
        EXPECT_FALSE(moved);
        expect_same_failure(target, e);
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(assigned.what(), e.what());
    expect_same_failure(assigned, e);

    // Clearing or reassigning one copy leaves the others as they were.
    fs::error other(original);
    // The record is shared, but emptiness is not: this must not reach original, which is checked
    // next.
    other.clear();
    EXPECT_FALSE(other);
    expect_same_failure(original, e);
    assigned = fs::error(fs::filesystem_error("w", p_b, EACCES));
    EXPECT_EQ(assigned.system_code(), EACCES);
    expect_same_failure(original, e);
    original = fs::error();
    EXPECT_FALSE(original);
    expect_same_failure(fs::error(e), e);
}

TEST(Error, AFailureWithoutItsRecordStillAnswersItsNumberAndClass) {
    // Optionals let the exceptions be built in place while allocation fails and be examined after
    // it works again.
    std::optional<fs::filesystem_error> by_number, by_message;
    {
        counted_allocations failing(1);
        by_number.emplace("w", p_a, ENOSPC);
        by_message.emplace("w", p_a, "message", fs::is_a_directory);
    }
    const struct {
        const fs::filesystem_error& e;
        int code;
        fs::error_code category;
    } cases[] = {{*by_number, ENOSPC, fs::no_space_left}, {*by_message, 0, fs::is_a_directory}};
    for (const auto& c : cases) {
        const fs::error err(c.e);
        // Whether a failure is held must not depend on the texts, since they are all empty here.
        EXPECT_TRUE(err);
        EXPECT_EQ(err.system_code(), c.code);
        EXPECT_EQ(err.category_code(), c.category);
        EXPECT_STREQ(err.what(), "");
        EXPECT_EQ(err.who(), "");
        EXPECT_TRUE(err.path1().empty());
        const auto thrown = test_support::caught_error([&] { err.raise(); });
        ASSERT_TRUE(thrown.has_value());
        expect_same_failure(err, *thrown);
    }
}

} // namespace
