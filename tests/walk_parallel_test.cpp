// The walk on several threads: what it yields against the serial walk, the
// order it promises, its answers to the callbacks, its failures, and what it
// leaves behind (threads, descriptors).

#include "filesystem/walk.hpp"

#include "entry_tree.hpp"
#include "fs_error_capture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = ketra::filesystem;
using test_support::make_dir;
using test_support::make_symlink;
using test_support::native_path;
using test_support::scratch_dir;
using test_support::write_file;

namespace {

const char* const incr_who = "ketra::filesystem::recursive_directory_iterator::operator++";

// One yielded entry as "depth type status-type path", one failure as "! who
// path errno": what both walks must agree on, in a sorted list.
using listing = std::vector<std::string>;

std::string step(const fs::directory_entry& e) {
    return std::to_string(e.depth()) + " " + std::to_string(static_cast<int>(e.type())) + " " +
           std::to_string(static_cast<int>(e.status().type())) + " " + e.path().string();
}

std::string error_step(const std::string& who, const fs::path& p, int err) {
    return "! " + who + " " + p.string() + " " + std::to_string(err);
}

// The serial walk, going on after every failure; skip says which entries'
// contents to leave out.
listing serial(const std::string& root, const fs::walk_options& options = {},
               const std::function<bool(const fs::directory_entry&)>& skip = nullptr) {
    listing out;
    bool fresh = true;
    for (fs::recursive_directory_iterator it(native_path(root), options), end; it != end;) {
        if (fresh) {
            out.push_back(step(*it));
            if (skip && skip(*it))
                it.skip_children();
        }
        try {
            ++it;
            fresh = true;
        } catch (const fs::filesystem_error& e) {
            out.push_back(error_step(e.who(), e.path1(), e.system_code()));
            fresh = false;
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What one parallel walk saw: the listing, the threads its callbacks ran
// on, and its summary.
struct observed {
    listing steps;
    std::set<std::thread::id> threads;
    fs::walk_summary summary;
};

// The parallel walk, every failure written down; skip as for serial(). The
// first few entries take a while, so that helpers have a reason to start
// even on a fast machine.
observed parallel(const std::string& root, const fs::walk_options& options = {},
                  unsigned threads = 0,
                  const std::function<bool(const fs::directory_entry&)>& skip = nullptr) {
    observed o;
    std::mutex m;
    std::atomic<int> calls{0};
    o.summary = fs::walk_parallel(
        native_path(root), options,
        [&](const fs::directory_entry& e) {
            if (calls++ < 4)
                std::this_thread::sleep_for(std::chrono::microseconds(400));
            const std::string s = step(e);
            const bool skipped = skip && skip(e);
            std::lock_guard<std::mutex> g(m);
            o.steps.push_back(s);
            o.threads.insert(std::this_thread::get_id());
            return skipped ? fs::walk_action::skip_children : fs::walk_action::go_on;
        },
        [&](const fs::error& err) {
            std::lock_guard<std::mutex> g(m);
            o.steps.push_back(error_step(err.who(), err.path1(), err.system_code()));
            return fs::walk_action::go_on;
        },
        threads);
    std::sort(o.steps.begin(), o.steps.end());
    return o;
}

std::size_t entries_of(const listing& l) {
    return static_cast<std::size_t>(
        std::count_if(l.begin(), l.end(), [](const std::string& s) { return s[0] != '!'; }));
}

// A tree of every shape the walks must agree on: wide (many directories of
// files), deep (a chain with a side branch at every level), and mixed
// (links to files, to directories inside and outside, dangling, and back to
// an ancestor, FIFOs, empty directories), under root; "outside" beside it.
struct shaped_tree {
    scratch_dir scratch;
    const std::string root = scratch / "root";

    shaped_tree() {
        make_dir(root);
        make_dir(scratch / "outside");
        write_file(scratch / "outside/o1");
        make_dir(scratch / "outside/od");
        write_file(scratch / "outside/od/o2");
        make_dir(root + "/wide");
        for (int a = 0; a < 24; ++a) {
            const std::string d = root + "/wide/d" + std::to_string(a);
            make_dir(d);
            for (int f = 0; f < 30; ++f)
                write_file(d + "/f" + std::to_string(f));
            make_dir(d + "/empty");
        }
        std::string deep = root + "/deep";
        make_dir(deep);
        for (int level = 0; level < 60; ++level) {
            make_dir(deep + "/side");
            write_file(deep + "/side/s");
            write_file(deep + "/file");
            deep += "/next";
            make_dir(deep);
        }
        const std::string mixed = root + "/mixed";
        make_dir(mixed);
        unsigned seed = 7;
        for (int i = 0; i < 40; ++i) {
            seed = seed * 1103515245u + 12345u;
            const std::string d = mixed + "/m" + std::to_string(i);
            make_dir(d);
            write_file(d + "/data", std::string(i, 'x'));
            switch ((seed >> 16) % 6) {
            case 0:
                make_symlink("data", d + "/to_file");
                break;
            case 1:
                make_symlink("../m0", d + "/to_sibling");
                break;
            case 2:
                make_symlink("../../../outside", d + "/to_outside");
                break;
            case 3:
                make_symlink("missing", d + "/dangling");
                break;
            case 4:
                make_symlink("..", d + "/to_parent"); // a loop when links are followed
                break;
            default:
                if (::mkfifo((d + "/fifo").c_str(), 0600) != 0)
                    throw std::runtime_error("mkfifo " + d);
                break;
            }
        }
        make_dir(mixed + "/m0/inner");
        write_file(mixed + "/m0/inner/x");
    }
};

// Every entry once, with the serial walk's paths, depths, types and
// failures, whatever the options and the number of threads.
TEST(WalkParallel, YieldsWhatTheSerialWalkYields) {
    shaped_tree t;
    fs::walk_options follow;
    follow.follow_links = true;
    fs::walk_options shallow;
    shallow.max_depth = 1;
    fs::walk_options same_device;
    same_device.same_file_system = true;
    const struct {
        const char* name;
        fs::walk_options options;
    } cases[] = {{"plain", {}},
                 {"follow_links", follow},
                 {"max_depth 1", shallow},
                 {"same_file_system", same_device}};
    bool several = false;
    for (const auto& c : cases) {
        const listing want = serial(t.root, c.options);
        ASSERT_GT(entries_of(want), c.options.max_depth == 1 ? 60u : 1000u) << c.name;
        if (c.options.follow_links) { // the links back to a parent were reported
            EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](const std::string& s) {
                return s[0] == '!' && s.find(" " + std::to_string(ELOOP)) != std::string::npos;
            }));
        }
        for (const unsigned threads : {1u, 3u, 0u}) {
            SCOPED_TRACE(std::string(c.name) + ", max_threads " + std::to_string(threads));
            const observed got = parallel(t.root, c.options, threads);
            EXPECT_EQ(got.steps, want);
            EXPECT_EQ(got.summary.entries, entries_of(want));
            EXPECT_EQ(got.summary.errors, want.size() - entries_of(want));
            EXPECT_FALSE(got.summary.stopped);
            EXPECT_LE(got.threads.size(), threads == 0 ? 16u : threads);
            several = several || got.threads.size() > 1;
        }
    }
    // The walks did run on several threads.
    EXPECT_TRUE(several || std::thread::hardware_concurrency() < 2);
}

} // namespace
