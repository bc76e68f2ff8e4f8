// The system-call sweep of the parallel walk, on the caller alone (every call
// is then the arming thread's): each call it makes is made to fail in turn.
// A call on a name (open, openat, fstatat) fails in the serial walk too, at
// the call there with the same name and count, and both walks must then
// yield and report the same; any other call (on a descriptor or a stream)
// must cost at most the directory it concerns, reported once with the
// injected error. No failure may leave a descriptor open.

#include "fault_injection.hpp"
#include "filesystem/walk.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::P;

namespace {

// root/dir holding x, sub/ (holding y), empty/ and to_sub -> sub: every name
// unique, so that a call on a name says which entry it concerns.
void fixture(const std::string& root) {
    test_support::make_dir(root + "/dir");
    sweep::file(root + "/dir/x", "x");
    test_support::make_dir(root + "/dir/sub");
    sweep::file(root + "/dir/sub/y", "y");
    test_support::make_dir(root + "/dir/empty");
    test_support::make_symlink("sub", root + "/dir/to_sub");
}

std::string rel(const std::string& root, const fs::path& p) {
    return p.string().substr(root.size() + 1);
}

// What a walk yielded ("depth path type", "?" for a type that threw) and
// reported ("! who path errno"), sorted; or the failure it threw.
struct result {
    std::vector<std::string> lines;
    std::string thrown;
    bool operator==(const result& o) const { return lines == o.lines && thrown == o.thrown; }
};

std::string type_text(const fs::directory_entry& e) {
    try {
        return std::to_string(static_cast<int>(e.type()));
    } catch (const fs::filesystem_error&) {
        return "?";
    }
}

std::string report(const std::string& root, const std::string& who, const fs::path& p, int err) {
    return "! " + who + " " + rel(root, p) + " " + std::to_string(err);
}

result serial_walk(const std::string& root, const fs::walk_options& options) {
    result r;
    try {
        bool fresh = true;
        for (fs::recursive_directory_iterator it(P(root + "/dir"), options), end; it != end;) {
            if (fresh)
                r.lines.push_back(std::to_string(it->depth()) + " " + rel(root, it->path()) + " " +
                                  type_text(*it));
            try {
                ++it;
                fresh = true;
            } catch (const fs::filesystem_error& e) {
                r.lines.push_back(report(root, e.who(), e.path1(), e.system_code()));
                fresh = false;
            }
        }
    } catch (const fs::filesystem_error& e) {
        r.thrown = report(root, e.who(), e.path1(), e.system_code());
    }
    std::sort(r.lines.begin(), r.lines.end());
    return r;
}

result parallel_walk(const std::string& root, const fs::walk_options& options,
                     std::uintmax_t& reported) {
    result r;
    reported = 0;
    try {
        const fs::walk_summary sum = fs::walk_parallel(
            P(root + "/dir"), options,
            [&](const fs::directory_entry& e) {
                r.lines.push_back(std::to_string(e.depth()) + " " + rel(root, e.path()) + " " +
                                  type_text(e));
                return fs::walk_action::go_on;
            },
            [&](const fs::error& e) {
                r.lines.push_back(report(root, e.who(), e.path1(), e.system_code()));
                return fs::walk_action::go_on;
            },
            1);
        reported = sum.errors;
    } catch (const fs::filesystem_error& e) {
        r.thrown = report(root, e.who(), e.path1(), e.system_code());
    }
    std::sort(r.lines.begin(), r.lines.end());
    return r;
}

bool named(const std::string& fn) {
    return fn == "open" || fn == "openat" || fn == "fstatat" || fn == "stat" || fn == "lstat";
}

// The index of the nth call of fn on arg in calls, 0 when there is none.
long index_of(const std::vector<fault::call_record>& calls, const std::string& fn,
              const std::string& arg, int nth) {
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].fn == fn && calls[i].arg == arg && --nth == 0)
            return static_cast<long>(i) + 1;
    return 0;
}

struct sweep_setup {
    const char* name;
    fs::walk_options options;
    bool unknown_types;
};

class WalkParallelSweep : public ::testing::TestWithParam<sweep_setup> {};

TEST_P(WalkParallelSweep, EveryCallFailsInTurn) {
    const sweep_setup& w = GetParam();
    test_support::scratch_dir s;
    const std::string root = s.str();
    fixture(root);
    fault::plan plan;
    plan.unknown_types = w.unknown_types;
    std::uintmax_t reported = 0;

    // The clean runs, and the calls each walk makes.
    std::vector<fault::call_record> serial_calls, parallel_calls;
    result serial_clean, parallel_clean;
    {
        const fault::armed armed(plan);
        serial_clean = serial_walk(root, w.options);
        serial_calls = fault::calls();
    }
    {
        const fault::armed armed(plan);
        parallel_clean = parallel_walk(root, w.options, reported);
        parallel_calls = fault::calls();
    }
    ASSERT_EQ(parallel_clean, serial_clean);
    ASSERT_GT(parallel_calls.size(), 10u);

    const int fds = test_support::count_open_fds();
    std::map<std::pair<std::string, std::string>, int> seen;
    for (std::size_t k = 1; k <= parallel_calls.size(); ++k) {
        const fault::call_record call = parallel_calls[k - 1];
        const int nth = ++seen[{call.fn, call.arg}];
        SCOPED_TRACE("call " + std::to_string(k) + ": " + call.fn + "(" + call.arg + ") #" +
                     std::to_string(nth));
        fault::plan failing = plan;
        failing.fail_at = static_cast<long>(k);
        failing.err = EIO;
        result got;
        {
            const fault::armed armed(failing);
            got = parallel_walk(root, w.options, reported);
        }
        EXPECT_EQ(test_support::count_open_fds(), fds);
        const std::size_t reports = static_cast<std::size_t>(std::count_if(
            got.lines.begin(), got.lines.end(), [](const std::string& l) { return l[0] == '!'; }));
        if (got.thrown.empty()) {
            EXPECT_EQ(reported, reports);
        }
        if (named(call.fn)) {
            fault::plan same = plan;
            same.fail_at = index_of(serial_calls, call.fn, call.arg, nth);
            same.err = EIO;
            ASSERT_NE(same.fail_at, 0) << "a call the serial walk does not make";
            result want;
            {
                const fault::armed armed(same);
                want = serial_walk(root, w.options);
            }
            EXPECT_EQ(got, want);
            continue;
        }
        // A call on a descriptor or a stream: what was yielded was all
        // yielded by the clean walk, and at most one report, with the
        // injected error, tells of it; a failed close or closedir costs
        // nothing.
        EXPECT_LE(reports, 1u);
        const std::string injected = " " + std::to_string(EIO);
        for (const std::string& l : got.lines) {
            const bool yielded = l[0] != '!';
            EXPECT_TRUE(
                yielded ? std::binary_search(parallel_clean.lines.begin(),
                                             parallel_clean.lines.end(), l)
                        : l.size() > injected.size() &&
                              l.compare(l.size() - injected.size(), injected.size(), injected) == 0)
                << l;
        }
        if (call.fn == "close" || call.fn == "closedir") {
            EXPECT_EQ(got, parallel_clean);
        }
    }
}

fs::walk_options following() {
    fs::walk_options o;
    o.follow_links = true;
    return o;
}

INSTANTIATE_TEST_SUITE_P(Walk, WalkParallelSweep,
                         ::testing::Values(sweep_setup{"plain", {}, false},
                                           sweep_setup{"unknown_types", {}, true},
                                           sweep_setup{"follow_links", following(), false}),
                         [](const ::testing::TestParamInfo<sweep_setup>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
