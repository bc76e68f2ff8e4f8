// The system-call sweep of canonical, weakly_canonical and relative: a
// leading part that the system reports missing (ENOENT, ENOTDIR) makes the
// resolution go on with a shorter one, any other failure is reported. The
// tests these cases join live in syscall_sweep.cpp.

#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::answer;
using sweep::basic_tree;
using sweep::case_name;
using sweep::expectation;
using sweep::failure;
using sweep::is_errno;
using sweep::op_case;
using sweep::P;
using sweep::SyscallSweep;
using sweep::thrown;

namespace {

// The answer's text with the fixture root (a path without links) as "R".
std::string from_root(const fs::path& p, const std::string& root) {
    const std::string& s = p.string();
    return s.compare(0, root.size(), root) == 0 ? "R" + s.substr(root.size()) : s;
}

std::vector<op_case> resolution_cases() {
    std::vector<op_case> v;

    v.push_back(
        {"canonical", basic_tree,
         [](const std::string& root) { return from_root(fs::canonical(P(root + "/link")), root); },
         "R/file",
         [](const failure& f, const std::string& root) -> std::optional<expectation> {
             if (f.fn != "realpath")
                 return std::nullopt;
             return expectation{thrown("canonical", root + "/link", f.err)};
         }});

    // Whichever leading part is reported missing, a shorter one resolves to
    // the same directories, so the answer stays.
    v.push_back({"weakly_canonical", basic_tree,
                 [](const std::string& root) {
                     return from_root(fs::weakly_canonical(P(root + "/dir/missing/../x")), root);
                 },
                 "R/dir/x",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if (f.fn != "realpath")
                         return std::nullopt;
                     if (is_errno(f.err, {ENOENT, ENOTDIR}))
                         return expectation{answer("R/dir/x")};
                     return expectation{
                         thrown("weakly_canonical", root + "/dir/missing/../x", f.err)};
                 }});

    v.push_back({"relative", basic_tree,
                 [](const std::string& root) {
                     return fs::relative(P(root + "/dir/x"), P(root + "/link")).string();
                 },
                 "../dir/x",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if (f.fn != "realpath")
                         return std::nullopt;
                     if (is_errno(f.err, {ENOENT, ENOTDIR}))
                         return expectation{answer("../dir/x")};
                     return expectation{thrown("relative", root + "/dir/x", root + "/link", f.err)};
                 }});

    return v;
}

INSTANTIATE_TEST_SUITE_P(Resolution, SyscallSweep, ::testing::ValuesIn(resolution_cases()),
                         case_name);

} // namespace
