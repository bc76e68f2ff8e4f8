// The system-call sweep of copy_tree: each call of a copy into a new target,
// an atomic one, and an update with removal onto an old target, made to fail
// in turn. Whatever fails, the copy reports it once through the callback
// with the failing call's error number and a source entry paired with its
// target entry, leaves nothing open, and where it reports nothing (a call
// whose failure does not matter, a kernel copy that falls back to reads and
// writes) the target holds what the source does.

#include "fault_injection.hpp"
#include "filesystem/compound_operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::P;
using sweep::snapshot;
using test_support::make_dir;

namespace {

struct copy_case {
    const char* name;
    bool atomic;
    bool onto_old; // the target exists, with an outdated file and an extraneous one
};

void source_tree(const std::string& root) {
    make_dir(root + "/src");
    sweep::file(root + "/src/a", "hello");
    test_support::make_symlink("a", root + "/src/l");
    make_dir(root + "/src/d");
    sweep::file(root + "/src/d/x", "x");
    if (::chmod((root + "/src/a").c_str(), 0640) != 0)
        throw std::runtime_error("chmod");
}

void fixture(const std::string& root, const copy_case& c) {
    make_dir(root);
    source_tree(root);
    if (c.onto_old) {
        make_dir(root + "/dst");
        sweep::file(root + "/dst/a", "old");
        sweep::file(root + "/dst/extra", "extra");
    }
}

struct run_result {
    std::vector<fs::error> reports;
    fs::copy_tree_summary done;
    bool other_exception = false;
};

run_result copy(const std::string& root, const copy_case& c, const fault::plan& plan) {
    run_result r;
    fs::copy_tree_options o;
    o.atomic_files = c.atomic;
    if (c.onto_old) {
        o.existing = fs::tree_existing::update;
        o.remove_extraneous = true;
    }
    const fault::armed armed(plan);
    try {
        r.done = fs::copy_tree(P(root + "/src"), P(root + "/dst"), o, [&](const fs::error& e) {
            r.reports.push_back(e);
            return fs::walk_action::go_on;
        });
    } catch (...) {
        r.other_exception = true;
    }
    return r;
}

// The snapshot of the tree at dir, its own entry left out (its times differ).
snapshot contents(const std::string& dir) {
    snapshot s = sweep::take_snapshot(dir);
    s.erase(".");
    return s;
}

class TreeCopySweep : public ::testing::TestWithParam<copy_case> {};

TEST_P(TreeCopySweep, EveryFailingCallIsReportedOnceAndPaired) {
    const copy_case& c = GetParam();
    test_support::scratch_dir scratch;
    const std::string clean = scratch / "clean";
    fixture(clean, c);
    const run_result ok = copy(clean, c, fault::plan());
    ASSERT_TRUE(ok.reports.empty());
    ASSERT_EQ(contents(clean + "/src"), contents(clean + "/dst"));
    const std::vector<fault::call_record> calls = fault::calls();
    ASSERT_FALSE(calls.empty());

    for (std::size_t i = 0; i < calls.size(); ++i)
        for (const int err : {EIO, EACCES}) {
            SCOPED_TRACE("call " + std::to_string(i + 1) + " " + calls[i].fn + "(" + calls[i].arg +
                         ") fails with " + std::strerror(err));
            const std::string root =
                scratch / ("r" + std::to_string(i) + "_" + std::to_string(err));
            fixture(root, c);
            const int fds = test_support::count_open_fds();
            fault::plan plan;
            plan.fail_at = static_cast<long>(i) + 1;
            plan.err = err;
            const run_result got = copy(root, c, plan);
            EXPECT_FALSE(got.other_exception);
            EXPECT_EQ(fds, test_support::count_open_fds()) << "a descriptor leaked";
            EXPECT_LE(got.reports.size(), 1u);
            EXPECT_EQ(got.reports.size(), got.done.errors);
            const std::string src = root + "/src";
            const std::string dst = root + "/dst";
            for (const fs::error& e : got.reports) {
                EXPECT_EQ("ketra::filesystem::copy_tree", e.who());
                EXPECT_EQ(err, e.system_code());
                const std::string p1 = e.path1().string();
                ASSERT_EQ(src, p1.substr(0, src.size())) << p1;
                EXPECT_EQ(dst + p1.substr(src.size()), e.path2().string());
            }
            if (got.reports.empty()) {
                EXPECT_EQ(contents(src), contents(dst)) << "a failure went unreported";
            }
            test_support::scratch_dir::remove_tree(root);
        }
}

TEST_P(TreeCopySweep, EveryLaterCallFailingLeavesNothingOpen) {
    const copy_case& c = GetParam();
    test_support::scratch_dir scratch;
    fixture(scratch / "clean", c);
    copy(scratch / "clean", c, fault::plan());
    const std::size_t n = fault::calls().size();
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("calls from " + std::to_string(i + 1) + " on fail with EIO");
        const std::string root = scratch / ("p" + std::to_string(i));
        fixture(root, c);
        const int fds = test_support::count_open_fds();
        fault::plan plan;
        plan.fail_at = static_cast<long>(i) + 1;
        plan.err = EIO;
        plan.from_then_on = true;
        const run_result got = copy(root, c, plan);
        EXPECT_FALSE(got.other_exception);
        EXPECT_EQ(fds, test_support::count_open_fds()) << "a descriptor leaked";
        EXPECT_EQ(got.reports.size(), got.done.errors);
        test_support::scratch_dir::remove_tree(root);
    }
}

INSTANTIATE_TEST_SUITE_P(TreeCopy, TreeCopySweep,
                         ::testing::Values(copy_case{"new_target", false, false},
                                           copy_case{"atomic", true, false},
                                           copy_case{"update_onto_old", false, true}),
                         [](const ::testing::TestParamInfo<copy_case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
