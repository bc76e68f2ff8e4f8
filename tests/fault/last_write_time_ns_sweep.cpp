// The system-call sweep of last_write_time_ns, reading and setting. The tests
// these cases join live in syscall_sweep.cpp.

#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::basic_tree;
using sweep::case_name;
using sweep::expectation;
using sweep::failure;
using sweep::op_case;
using sweep::P;
using sweep::SyscallSweep;
using sweep::thrown;

namespace {

// Builds two cases, one reading and one setting a file's time in nanoseconds, and hands them to
// the SyscallSweep tests. Each case joins a tree to start from, the throwing call with its answer
// on success, and a function that maps a failed system call to the error expected of it. The form
// that takes an fs::error is attached through v.back(), so it must be set before the next
// push_back.
std::vector<op_case> last_write_time_ns_cases() {
    std::vector<op_case> v;

    v.push_back({"last_write_time_ns", basic_tree,
                 [](const std::string& root) {
                     return std::to_string(fs::last_write_time_ns(P(root + "/file")));
                 },
                 std::to_string(sweep::fixture_time * std::int64_t{1000000000}),
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if (f.fn != "stat" || f.rel != "file")
                         return std::nullopt;
                     // The error is expected to name last_write_time, not the _ns function that
                     // was called.
                     return expectation{thrown("last_write_time", root + "/file", f.err)};
                 }});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return std::to_string(fs::last_write_time_ns(P(root + "/file"), err));
    };
    // The reading form returns a number even when it fails, so its answer then is 0 and not an
    // empty text.
    v.back().failed_answer = "0";

    // One call, and no status read before it.
    v.push_back({"last_write_time_ns_set", basic_tree,
                 [](const std::string& root) {
                     // 1000 seconds and 123 nanoseconds past the fixture time; a time in whole
                     // seconds could not hold the 123.
                     fs::last_write_time_ns(
                         P(root + "/file"),
                         (sweep::fixture_time + 1000) * std::int64_t{1000000000} + 123);
                     return std::string("done");
                 },
                 "done",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if (f.fn != "utimensat" || f.rel != "file")
                         return std::nullopt;
                     return expectation{thrown("last_write_time", root + "/file", f.err)};
                 }});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        fs::last_write_time_ns(P(root + "/file"),
                               (sweep::fixture_time + 1000) * std::int64_t{1000000000} + 123, err);
        return std::string(err ? "" : "done");
    };

    return v;
}

INSTANTIATE_TEST_SUITE_P(LastWriteTimeNs, SyscallSweep,
                         ::testing::ValuesIn(last_write_time_ns_cases()), case_name);

} // namespace
