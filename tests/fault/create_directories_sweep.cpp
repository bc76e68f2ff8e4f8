// The system-call sweep of create_directories, and a directory of its chain
// that another process makes meanwhile. The tests these cases join live in
// syscall_sweep.cpp.

#include "filesystem/compound_operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::answer;
using sweep::as_success;
using sweep::basic_tree;
using sweep::case_name;
using sweep::expectation;
using sweep::failure;
using sweep::is_errno;
using sweep::meanwhile;
using sweep::op_case;
using sweep::P;
using sweep::snapshot;
using sweep::SyscallSweep;
using sweep::text;
using sweep::thrown;
using test_support::make_dir;

namespace {

std::vector<op_case> create_directories_cases() {
    std::vector<op_case> v;

    // dir exists, dir/a and dir/a/b are created top down.
    v.push_back(
        {"create_directories", basic_tree,
         [](const std::string& root) { return text(fs::create_directories(P(root + "/dir/a/b"))); },
         "true",
         [](const failure& f, const std::string& root) -> std::optional<expectation> {
             const bool gone = is_errno(f.err, {ENOENT, ENOTDIR});
             if (f.fn == "stat" && (f.rel == "dir/a/b" || f.rel == "dir/a")) {
                 // The existence test of a missing directory: another number
                 // than these two means "exists", and its type test then fails.
                 if (gone)
                     return expectation{answer("true"), as_success};
                 return expectation{thrown("is_directory", root + "/" + f.rel, ENOENT)};
             }
             if (f.fn == "stat" && f.rel == "dir" && f.nth == 1) {
                 // dir reported missing: the recursion goes one level up and
                 // then finds dir there after all when creating it.
                 return expectation{answer("true"), as_success};
             }
             if (f.fn == "stat" && f.rel == "dir" && f.nth == 2)
                 return expectation{thrown("is_directory", root + "/dir", f.err)};
             if (f.fn == "mkdir" && (f.rel == "dir/a" || f.rel == "dir/a/b")) {
                 const std::string p = root + "/" + f.rel;
                 expectation e{f.err == EEXIST ? thrown("is_directory", p, ENOENT)
                                               : thrown("create_directory", p, f.err)};
                 if (f.rel == "dir/a/b") // dir/a was made first and stays
                     e.state = [](const snapshot& before, const snapshot& after, const snapshot&) {
                         snapshot s = before;
                         s["/dir/a"] = after.count("/dir/a") ? after.at("/dir/a") : "missing";
                         return after == s && after.at("/dir/a").rfind("dir ", 0) == 0;
                     };
                 return e;
             }
             return std::nullopt;
         }});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return text(fs::create_directories(P(root + "/dir/a/b"), err));
    };
    v.back().failed_answer = "false";

    return v;
}

INSTANTIATE_TEST_SUITE_P(CreateDirectories, SyscallSweep,
                         ::testing::ValuesIn(create_directories_cases()), case_name);

// The directory is created by someone else between the existence test and
// the creation: create_directory answers false, the chain still true.
TEST(Races, CreateDirectoriesWhenTheDirectoryAppearsMeanwhile) {
    test_support::scratch_dir scratch;
    basic_tree(scratch.str());
    const std::string p = scratch / "dir/a";
    EXPECT_EQ(meanwhile(
                  scratch.str(), "mkdir", "dir/a", [&] { make_dir(p); },
                  [&] { return text(fs::create_directories(P(p))); }),
              answer("true"));
    EXPECT_TRUE(test_support::lexists(p));
}

} // namespace
