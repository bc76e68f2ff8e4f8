// Reporting a failure into an error: each form holds exactly what the
// filesystem_error constructor of the same form holds, replaces what err held
// before, never throws, and keeps the number and class of a failure whose
// record cannot be allocated.

#include "failing_new.hpp"
#include "fs_error_capture.hpp"
#include "report.hpp"
#include "who.hpp"

#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fs = ketra::filesystem;
namespace sys = ketra::filesystem::sys;
using test_support::expect_same_failure;

namespace {

// Checks the functions that record a failure in an fs::error against the filesystem_error built
// from the same arguments. A table pairs each report with its exception: one test runs the pairs
// as they are, another repeats them while allocations fail. Further tests cover a class chosen by
// the caller, arguments taken from the error being overwritten, and the moment errno is read. The
// assertion below evaluates nothing, so declval can stand in for real objects. It covers the
// conversion of each argument as well as the call, so a parameter whose construction from "" could
// throw would break the build.
static_assert(noexcept(sys::fail(
                  std::declval<fs::error&>(), "", std::declval<const fs::path&>(),
                  0)) && noexcept(sys::fail(std::declval<fs::error&>(), "",
                                            std::declval<const fs::path&>(),
                                            std::declval<const fs::path&>(),
                                            0)) && noexcept(sys::
                                                                fail(std::declval<fs::error&>(), "", std::declval<const fs::path&>(), "", fs::is_a_directory)) && noexcept(sys::fail(std::declval<fs::error&>(), "", "")) && noexcept(sys::
                                                                                                                                                                                                                                          fail_classified(std::declval<fs::error&>(), "", std::declval<const fs::path&>(), 0, fs::no_memory)) && noexcept(sys::
                                                                                                                                                                                                                                                                                                                                                              fail_classified(
                                                                                                                                                                                                                                                                                                                                                                  std::declval<
                                                                                                                                                                                                                                                                                                                                                                      fs::error&>(),
                                                                                                                                                                                                                                                                                                                                                                  "",
                                                                                                                                                                                                                                                                                                                                                                  std::
                                                                                                                                                                                                                                                                                                                                                                      declval<
                                                                                                                                                                                                                                                                                                                                                                          const fs::
                                                                                                                                                                                                                                                                                                                                                                              path&>(),
                                                                                                                                                                                                                                                                                                                                                                  std::declval<
                                                                                                                                                                                                                                                                                                                                                                      const fs::path&>(),
                                                                                                                                                                                                                                                                                                                                                                  0,
                                                                                                                                                                                                                                                                                                                                                                  fs::no_memory)) && noexcept(sys::
                                                                                                                                                                                                                                                                                                                                                                                                  fail_errno(std::declval<
                                                                                                                                                                                                                                                                                                                                                                                                                 fs::error&>(),
                                                                                                                                                                                                                                                                                                                                                                                                             "",
                                                                                                                                                                                                                                                                                                                                                                                                             std::
                                                                                                                                                                                                                                                                                                                                                                                                                 declval<
                                                                                                                                                                                                                                                                                                                                                                                                                     const fs::
                                                                                                                                                                                                                                                                                                                                                                                                                         path&>())) && noexcept(sys::
                                                                                                                                                                                                                                                                                                                                                                                                                                                    fail_errno(
                                                                                                                                                                                                                                                                                                                                                                                                                                                        std::
                                                                                                                                                                                                                                                                                                                                                                                                                                                            declval<fs::error&>(),
                                                                                                                                                                                                                                                                                                                                                                                                                                                        "",
                                                                                                                                                                                                                                                                                                                                                                                                                                                        std::declval<const fs::
                                                                                                                                                                                                                                                                                                                                                                                                                                                                         path&>(),
                                                                                                                                                                                                                                                                                                                                                                                                                                                        std::declval<const fs::path&>())) && noexcept(sys::no_memory(std::
                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                         declval<fs::error&>())),
              "reporting never throws");

// The paths are namespace-scope constants so that the captureless lambdas in the tables can name
// them. The short text beside the long one also makes a swapped or repeated path visible in the
// two-path forms.
const fs::path p_a("a", fs::no_check);
// Longer than any string kept in place, so that copying it allocates.
const fs::path p_long("some/directory/further/down/file.txt", fs::no_check);
// Gives the case where a path argument is passed but has no text, which has to give the same
// result as the exception built with an empty path.
const fs::path p_empty;

// One form of report, and the exception its constructor counterpart builds.
struct report_case {
    // Shown by SCOPED_TRACE when a row fails. The rows pass string literals, so the pointer stays
    // valid for the whole run.
    const char* form;
    // Must be repeatable: the allocation test calls it once for each allocation it makes fail, so
    // anything a report depends on, such as errno, has to be set inside the callable.
    std::function<void(fs::error&)> report;
    // Returns the exception by value and does not throw it, so the expected failure can be built
    // outside the stretch in which allocations are made to fail.
    std::function<fs::filesystem_error()> thrown;
};

// Two tests walk this table, so a row added here is checked both with working and with failing
// allocations. Both lambdas of a row must name the same operation, paths and number or message;
// otherwise the comparison fails for a reason unrelated to the report. The one-path and two-path
// rows differ in their error numbers, so that a value carried over from a neighbouring row does
// not pass unnoticed.
std::vector<report_case> same_form_cases() {
    return {
        {"one path, error number",
         [](fs::error& err) { sys::fail(err, sys::who::status, p_long, EACCES); },
         [] { return fs::filesystem_error(sys::who::status, p_long, EACCES); }},
        {"empty path, error number",
         [](fs::error& err) { sys::fail(err, sys::who::current_path, p_empty, ENOENT); },
         [] { return fs::filesystem_error(sys::who::current_path, p_empty, ENOENT); }},
        {"unmapped error number",
         [](fs::error& err) { sys::fail(err, sys::who::status, p_a, ELOOP); },
         [] { return fs::filesystem_error(sys::who::status, p_a, ELOOP); }},
        {"two paths, error number",
         [](fs::error& err) { sys::fail(err, sys::who::rename, p_a, p_long, EEXIST); },
         [] { return fs::filesystem_error(sys::who::rename, p_a, p_long, EEXIST); }},
        {"path, message, class",
         [](fs::error& err) {
             // This form takes no error number: the caller supplies the text and the class, and
             // both have to arrive in err as given.
             sys::fail(err, sys::who::file_size, p_long, "invalid: is a directory",
                       fs::is_a_directory);
         },
         [] {
             // The literal is repeated from the report above, and the two must stay identical
             // because the messages are compared.
             return fs::filesystem_error(sys::who::file_size, p_long, "invalid: is a directory",
                                         fs::is_a_directory);
         }},
        {"message only",
         [](fs::error& err) { sys::fail(err, sys::who::default_name_check, "null name check"); },
         [] { return fs::filesystem_error(sys::who::default_name_check, "null name check"); }},
        {"errno, one path",
         [](fs::error& err) {
             // Set inside the lambda, directly before the report, because the allocation test runs
             // other calls between two reports and they may change errno.
             errno = ENOTDIR;
             // No number is passed here; the expected exception names ENOTDIR outright, so the row
             // fails if the report picks up anything but the errno set above.
             sys::fail_errno(err, sys::who::is_directory, p_long);
         },
         [] { return fs::filesystem_error(sys::who::is_directory, p_long, ENOTDIR); }},
        {"errno, two paths",
         [](fs::error& err) {
             // A different number from the one-path errno row, so an ENOTDIR left over from there
             // could not pass as the result here.
             errno = EXDEV;
             // The long path comes first here and second in the rename row, so between them the
             // two rows put the allocating copy in each position.
             sys::fail_errno(err, sys::who::create_hard_link, p_long, p_a);
         },
         [] { return fs::filesystem_error(sys::who::create_hard_link, p_long, p_a, EXDEV); }},
    };
}

// An error holding an earlier failure, which each report must replace.
fs::error earlier_failure() {
    // EIO and the operation name appear in no row of the table, and both paths are filled.
    // Whatever a report fails to overwrite therefore differs from the expected failure; a one-path
    // report that kept the old second path would still show "a" there.
    return fs::error(fs::filesystem_error("ketra::filesystem::earlier", p_a, p_a, EIO));
}

// Runs each report over an error that is already set, then builds the exception from the same
// arguments and compares the two.
TEST(Report, EachFormHoldsWhatItsExceptionHolds) {
    for (const report_case& c : same_form_cases()) {
        SCOPED_TRACE(c.form);
        // Made anew for each row, so that one row's result cannot hide what the next row leaves
        // unwritten.
        fs::error err = earlier_failure();
        c.report(err);
        expect_same_failure(err, c.thrown());
    }
}

// fail_classified takes a number and a class separately. The class replaces the one the number
// would give, while the number, operation, paths and message stay as the plain exception for that
// number has them. For example, EXDEV alone gives unmapped_system_failure; reported with
// outside_directory, err has that class but still has system code EXDEV and the usual EXDEV
// message.
TEST(Report, AClassifiedNumberKeepsTheMessageOfItsNumber) {
    struct classified_case {
        const char* form;
        std::function<void(fs::error&)> report;
        // Built from the number alone, so it supplies the expected value of everything except the
        // class. A finished object is enough here because this test does not make allocations
        // fail.
        fs::filesystem_error by_number;
    };
    const classified_case cases[] = {
        {"one path",
         [](fs::error& err) {
             // The number and the class travel together: callers can tell this failure apart by
             // its class and still see the system's own number.
             sys::fail_classified(err, sys::who::directory::open, p_long, EXDEV,
                                  fs::outside_directory);
         },
         fs::filesystem_error(sys::who::directory::open, p_long, EXDEV)},
        {"two paths",
         [](fs::error& err) {
             // The short path comes first and the long one second, so the path checks below would
             // notice if they were exchanged.
             sys::fail_classified(err, sys::who::directory::rename, p_a, p_long, EXDEV,
                                  fs::outside_directory);
         },
         fs::filesystem_error(sys::who::directory::rename, p_a, p_long, EXDEV)},
    };
    for (const classified_case& c : cases) {
        SCOPED_TRACE(c.form);
        // Starts from a set error, so the checks below also show that the old EIO, operation name
        // and paths are gone.
        fs::error err = earlier_failure();
        c.report(err);
        EXPECT_EQ(err.category_code(), fs::outside_directory);
        // Guards the check above: if EXDEV mapped to outside_directory by itself, that check would
        // pass even with the class argument ignored.
        EXPECT_EQ(c.by_number.category_code(), fs::unmapped_system_failure);
        EXPECT_EQ(err.system_code(), EXDEV);
        EXPECT_EQ(err.who(), c.by_number.who());
        EXPECT_EQ(err.path1().string(), c.by_number.path1().string());
        // In the one-path case this catches the "a" that earlier_failure put in the second path.
        EXPECT_EQ(err.path2().string(), c.by_number.path2().string());
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(err.what(), c.by_number.what());
    }
}

// The new record is built before the old one is released: a path and a
// message taken from err itself are still alive while they are copied.
TEST(Report, AFailureMayBeReportedFromErrItself) {
    // The two paths differ, so the swap below gives a result that neither an unchanged record nor
    // one overwritten halfway could match.
    fs::error err(fs::filesystem_error(sys::who::rename, p_long, p_a, EXDEV));
    // Passes err's own paths in reverse order: the long path and "a" become "a" and the long path,
    // and EXDEV becomes EEXIST. Writing the first path in place before reading the second argument
    // would lose the long path, since that argument refers to it.
    sys::fail(err, sys::who::rename, err.path2(), err.path1(), EEXIST);
    expect_same_failure(err, fs::filesystem_error(sys::who::rename, p_a, p_long, EEXIST));
    // Copied into a string because the next report replaces the record that what() points into,
    // and the text is needed afterwards for the expected exception.
    const std::string message = err.what();
    // The second path is now the long one, so it becomes the only path, and the whole previous
    // message becomes the message argument. Both refer to the record being replaced.
    sys::fail(err, sys::who::copy_file, err.path2(), err.what(), fs::is_a_directory);
    // Uses p_long and the saved copy instead of reading from err, so the expected value does not
    // depend on the object under test.
    expect_same_failure(
        err, fs::filesystem_error(sys::who::copy_file, p_long, message, fs::is_a_directory));
}

// This is the state left when there is no record to hold texts: the error still counts as set and
// has a number and a class, but its text accessors give empty values. The earlier failure makes
// sure that its texts are dropped too.
TEST(Report, NoMemoryHoldsEnomemWithoutTexts) {
    fs::error err = earlier_failure();
    sys::no_memory(err);
    // An error without texts must still test as true, or a caller that checks only err would take
    // the failure for success.
    EXPECT_TRUE(err);
    EXPECT_EQ(err.system_code(), ENOMEM);
    EXPECT_EQ(err.category_code(), fs::no_memory);
    // EXPECT_STREQ tells a null pointer from an empty string, so this also requires what() to
    // return a real, empty C string.
    EXPECT_STREQ(err.what(), "");
    EXPECT_EQ(err.who(), "");
    EXPECT_TRUE(err.path1().empty());
}

// errno is taken before the report allocates: an allocator that changes it
// on success must not change the number reported.
TEST(Report, FailErrnoTakesErrnoBeforeAllocating) {
    fs::error err;
    // Zero lets every allocation succeed, which this test needs because it expects the complete
    // record at the end.
    failing_new::reset(0);
    failing_new::set_errno_on_success(ENOMEM);
    failing_new::open_window();
    // Set last, after the setup calls, so that none of them can change the value that fail_errno
    // is to pick up.
    errno = EACCES;
    sys::fail_errno(err, sys::who::status, p_long);
    // Read straight after the report and before any test macro, since the macros may allocate as
    // well.
    const long allocations = failing_new::count();
    failing_new::close_window();
    // Switched off before the checks, so that later allocations leave errno alone.
    failing_new::set_errno_on_success(0);
    // With no allocation, errno would never have been changed and the test would prove nothing.
    // The long path is used so that copying it has to allocate.
    ASSERT_GT(allocations, 0);
    expect_same_failure(err, fs::filesystem_error(sys::who::status, p_long, EACCES));
}

// Each allocation of each form is made to fail in turn: the report never
// throws, and err holds either the whole failure or its number and class
// without any text, never a part of the record.
TEST(Report, AFailedAllocationLeavesTheFailureWithoutTexts) {
    for (const report_case& c : same_form_cases()) {
        SCOPED_TRACE(c.form);
        // Built before the window opens, so that the exception's own allocations are neither
        // counted nor made to fail.
        const fs::filesystem_error want = c.thrown();
        // There is no upper limit here; the only way out is the break below, taken once the report
        // makes fewer allocations than fail_from.
        for (long fail_from = 1;; ++fail_from) {
            SCOPED_TRACE(fail_from);
            // Also built ahead of the window, and anew on each pass, so that every failing
            // allocation meets a record that has to be replaced.
            fs::error err = earlier_failure();
            failing_new::reset(fail_from);
            failing_new::open_window();
            c.report(err);
            const long allocations = failing_new::count();
            failing_new::close_window();
            // Failing is switched off before the checks, because the comparisons and any failure
            // message need memory of their own.
            failing_new::reset(0);
            // The failed attempt has to be included in the count: with fail_from 1, a report
            // stopped at its first allocation gives 1, which is not below 1, so the checks for
            // missing texts follow.
            if (allocations < fail_from) { // nothing failed: the whole record
                expect_same_failure(err, want);
                break;
            }
            EXPECT_TRUE(err);
            // The number is that of the reported failure, not ENOMEM: running out of memory while
            // reporting must not hide what went wrong.
            EXPECT_EQ(err.system_code(), want.system_code());
            // The class has to survive in the message forms too, where the caller's text is lost.
            EXPECT_EQ(err.category_code(), want.category_code());
            EXPECT_STREQ(err.what(), "");
            EXPECT_EQ(err.who(), "");
            EXPECT_TRUE(err.path1().empty());
            // Catches both a second path copied before the failure and the "a" left from the
            // earlier one.
            EXPECT_TRUE(err.path2().empty());
        }
    }
}

} // namespace
