// The system-call sweep of permissions. The tests these cases join live in
// syscall_sweep.cpp.

#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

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

// Builds the single case that runs permissions on root/file in both its throwing and its error&
// form, paired with a rule giving the outcome expected for each failed system call; the
// instantiation below hands it to the SyscallSweep tests.
std::vector<op_case> permission_cases() {
    std::vector<op_case> v;

    // The snapshot holds the mode: a refused call leaves it as it was.
    v.push_back({"permissions", basic_tree,
                 [](const std::string& root) {
                     fs::permissions(P(root + "/file"), 0600);
                     return std::string("done");
                 },
                 "done",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     // Either call may carry the mode change, so both names are accepted; a
                     // failure of another call, or on another path, gets no expectation from this
                     // case.
                     if ((f.fn != "chmod" && f.fn != "fchmodat") || f.rel != "file")
                         return std::nullopt;
                     return expectation{thrown("permissions", root + "/file", f.err)};
                 }});
    // v.back() is the case just pushed, so this assignment has to come before another push_back.
    v.back().call_err = [](const std::string& root, fs::error& err) {
        fs::permissions(P(root + "/file"), 0600, err);
        return std::string(err ? "" : "done");
    };

    return v;
}

INSTANTIATE_TEST_SUITE_P(Permissions, SyscallSweep, ::testing::ValuesIn(permission_cases()),
                         case_name);

} // namespace
