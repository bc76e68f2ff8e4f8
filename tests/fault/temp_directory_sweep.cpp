// The system-call sweep of create_temp_directory and temp_directory_path, and
// create_temp_directory giving up when every name it draws is taken. The
// tests these cases join live in syscall_sweep.cpp.

#include "fault_injection.hpp"
#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::answer;
using sweep::basic_tree;
using sweep::case_name;
using sweep::count_calls;
using sweep::current_umask;
using sweep::expectation;
using sweep::failure;
using sweep::listing;
using sweep::op_case;
using sweep::outcome;
using sweep::P;
using sweep::snapshot;
using sweep::SyscallSweep;
using sweep::thrown;

namespace {

// A new directory made by create_temp_directory: one entry more than
// before, a directory of mode 0700 named "tmp-" and 12 characters.
bool one_temporary_directory_more(const snapshot& before, const snapshot& after, const snapshot&) {
    if (after.size() != before.size() + 1)
        return false;
    for (const auto& entry : after)
        if (before.count(entry.first) == 0)
            return entry.first.size() == 1 + 4 + 12 && entry.first.compare(0, 5, "/tmp-") == 0 &&
                   entry.second == "dir " + std::to_string(0700 & ~current_umask());
    return false;
}

std::vector<op_case> temp_directory_cases() {
    std::vector<op_case> v;

    // A new directory: a name that is taken is drawn again, and a failing
    // random source is made up for; any other failure makes nothing.
    // The answer in text: "made" for a new directory of the expected name,
    // "" for the empty path of a failure.
    const auto made_text = [](const std::string& root, const std::string& made) {
        if (made.empty())
            return std::string();
        const bool ok = made.size() == root.size() + 1 + 4 + 12 &&
                        made.compare(0, root.size() + 5, root + "/tmp-") == 0;
        return std::string(ok ? "made" : "wrong: " + made);
    };
    v.push_back({"create_temp_directory", basic_tree,
                 [=](const std::string& root) {
                     // Its type and mode are checked in the snapshot.
                     return made_text(root, fs::create_temp_directory(P(root), "tmp-").string());
                 },
                 "made",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     const expectation made{answer("made"), one_temporary_directory_more};
                     if (f.fn == "getrandom" || (f.fn == "mkdir" && f.err == EEXIST))
                         return made;
                     if (f.fn == "mkdir")
                         return expectation{thrown("create_temp_directory", root, f.err)};
                     return std::nullopt;
                 },
                 false, one_temporary_directory_more});
    v.back().call_err = [=](const std::string& root, fs::error& err) {
        return made_text(root, fs::create_temp_directory(P(root), "tmp-", err).string());
    };

    // TMPDIR names root/dir; when its status cannot be read, "/tmp".
    v.push_back({"temp_directory_path", basic_tree,
                 [](const std::string& root) {
                     const char* const old = std::getenv("TMPDIR");
                     const std::string saved = old != nullptr ? old : "";
                     ::setenv("TMPDIR", (root + "/dir").c_str(), 1);
                     const std::string got = fs::temp_directory_path().string();
                     if (old != nullptr)
                         ::setenv("TMPDIR", saved.c_str(), 1);
                     else
                         ::unsetenv("TMPDIR");
                     return got == root + "/dir" ? std::string("TMPDIR") : got;
                 },
                 "TMPDIR",
                 [](const failure& f, const std::string&) -> std::optional<expectation> {
                     if (f.fn != "stat" || f.rel != "dir")
                         return std::nullopt;
                     return expectation{answer("/tmp")};
                 }});

    return v;
}

INSTANTIATE_TEST_SUITE_P(TempDirectory, SyscallSweep, ::testing::ValuesIn(temp_directory_cases()),
                         case_name);

// Names that are all taken: create_temp_directory draws a bounded number of
// them, then reports EEXIST, having made nothing.
TEST(SyscallSweepTempDirectory, GivesUpWhenNameAfterNameIsTaken) {
    test_support::scratch_dir scratch;
    fault::plan plan;
    plan.always_fail = "mkdir";
    plan.always_err = EEXIST;
    const outcome got = [&] {
        const fault::armed armed(plan);
        return sweep::run(
            [&] { return fs::create_temp_directory(P(scratch.str()), "t").string(); });
    }();
    EXPECT_EQ(got, thrown("create_temp_directory", scratch.str(), EEXIST));
    EXPECT_EQ(count_calls("mkdir"), 64);
    std::set<std::string> names;
    for (const fault::call_record& c : fault::calls())
        if (c.fn == "mkdir")
            names.insert(c.arg);
    EXPECT_GT(names.size(), 1u);
    EXPECT_TRUE(listing(scratch.str()).size() == 2) << "only . and ..";
}

} // namespace
