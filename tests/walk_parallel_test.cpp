// The walk on several threads: what it yields against the serial walk, the
// order it promises, its answers to the callbacks, its failures, and what it
// leaves behind (threads, descriptors).

#include "filesystem/walk.hpp"

#include "entry_tree.hpp"
#include "fs_error_capture.hpp"
#include "swap_race.hpp"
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

// The first calls of a walk take a while: longer than the walk waits before
// it starts helpers on a tree this small, so that they do start.
void slow_start(int call) {
    if (call < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
            slow_start(calls++);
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

// The threads this process runs while no walk does, once a thread has been
// started and joined: a sanitizer's runtime starts a thread of its own then,
// which stays.
int threads_at_rest() {
    std::thread([] {}).join();
    return test_support::count_threads();
}

// The threads this process runs once those that have ended are gone from
// /proc/self/task: a joined thread can still show there for a moment (the
// system wakes the joining thread before it removes the ended one), so the
// count is read again for up to a second while it is above expected.
int threads_after(int expected) {
    int n = test_support::count_threads();
    for (int i = 0; i < 200 && n > expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = test_support::count_threads();
    }
    return n;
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

// Each directory's on_entry returns before any of its contents is yielded:
// the times taken in the callbacks say so for every entry below the top.
TEST(WalkParallel, ADirectoryIsDoneBeforeItsContents) {
    shaped_tree t;
    using clock = std::chrono::steady_clock;
    std::mutex m;
    std::map<std::string, std::pair<clock::time_point, clock::time_point>> when;
    std::atomic<int> calls{0};
    std::set<std::thread::id> threads;
    fs::walk_parallel(native_path(t.root), {}, [&](const fs::directory_entry& e) {
        const clock::time_point start = clock::now();
        slow_start(calls++);
        std::this_thread::yield(); // room for a child to overtake, were that possible
        const clock::time_point end = clock::now();
        std::lock_guard<std::mutex> g(m);
        when[e.path().string()] = {start, end};
        threads.insert(std::this_thread::get_id());
        return fs::walk_action::go_on;
    });
    ASSERT_EQ(when.size(), entries_of(serial(t.root)));
    EXPECT_TRUE(threads.size() > 1 || std::thread::hardware_concurrency() < 2);
    std::size_t checked = 0;
    for (const auto& entry : when) {
        const std::string parent = entry.first.substr(0, entry.first.rfind('/'));
        if (parent == t.root)
            continue;
        ASSERT_EQ(when.count(parent), 1u) << entry.first;
        EXPECT_LT(when.at(parent).second, entry.second.first) << entry.first;
        ++checked;
    }
    EXPECT_GT(checked, 1000u);
}

// skip_children keeps a directory's contents out and changes nothing for a
// file; answered on every thread, it leaves out what the serial walk's
// skip_children() leaves out.
TEST(WalkParallel, SkipChildrenFromEveryThread) {
    shaped_tree t;
    const auto skip = [](const fs::directory_entry& e) {
        const std::string leaf = e.path().leaf();
        return leaf == "side" || leaf == "f3" || leaf == "m0" ||
               (leaf.size() == 2 && leaf[0] == 'd' && (leaf[1] - '0') % 2 == 1);
    };
    const listing want = serial(t.root, {}, skip);
    const observed got = parallel(t.root, {}, 0, skip);
    EXPECT_EQ(got.steps, want);
    EXPECT_LT(entries_of(want), entries_of(serial(t.root)) - 100);
    EXPECT_TRUE(got.threads.size() > 1 || std::thread::hardware_concurrency() < 2);
}

// stop ends the walk: after the call that answers it returns, every other
// thread starts at most one more call, and the summary says stopped.
TEST(WalkParallel, StopFromAnyThread) {
    shaped_tree t;
    const int fds = test_support::count_open_fds();
    const int tasks = threads_at_rest();
    std::atomic<int> calls{0};
    std::atomic<bool> stop_answered{false};
    std::mutex m;
    std::map<std::thread::id, int> after_stop;
    std::set<std::thread::id> threads;
    const fs::walk_summary sum =
        fs::walk_parallel(native_path(t.root), {}, [&](const fs::directory_entry&) {
            {
                std::lock_guard<std::mutex> g(m);
                threads.insert(std::this_thread::get_id());
                if (stop_answered) {
                    ++after_stop[std::this_thread::get_id()];
                    // Long enough for the walk to take in the stop, so that
                    // a second call here would be the walk's fault.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    return fs::walk_action::go_on;
                }
            }
            const int n = calls++;
            slow_start(n);
            if (n == 600) {
                stop_answered = true;
                return fs::walk_action::stop;
            }
            return fs::walk_action::go_on;
        });
    EXPECT_TRUE(sum.stopped);
    EXPECT_EQ(sum.errors, 0u);
    EXPECT_EQ(
        sum.entries, static_cast<std::uintmax_t>(calls.load()) + [&] {
            std::uintmax_t n = 0;
            for (const auto& a : after_stop)
                n += static_cast<std::uintmax_t>(a.second);
            return n;
        }());
    EXPECT_LT(sum.entries, 700u);
    for (const auto& a : after_stop)
        EXPECT_LE(a.second, 1);
    EXPECT_TRUE(threads.size() > 1 || std::thread::hardware_concurrency() < 2);
    EXPECT_EQ(threads_after(tasks), tasks);
    EXPECT_EQ(test_support::count_open_fds(), fds);
}

// An exception from a callback ends the walk and comes out of the call on
// the calling thread, with every helper gone and every descriptor closed.
TEST(WalkParallel, AnExceptionFromACallbackIsRethrownOnTheCaller) {
    shaped_tree t;
    const int fds = test_support::count_open_fds();
    const int tasks = threads_at_rest();
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> calls{0};
    std::atomic<bool> thrown_elsewhere{false};
    try {
        fs::walk_parallel(native_path(t.root), {}, [&](const fs::directory_entry& e) {
            slow_start(calls++);
            // The first entry met by a thread other than the caller's throws,
            // or the caller's, late in the walk, when no helper runs.
            if ((std::this_thread::get_id() != caller || calls > 1000) && e.path().leaf() == "f1") {
                thrown_elsewhere = std::this_thread::get_id() != caller;
                throw std::runtime_error("from the callback");
            }
            return fs::walk_action::go_on;
        });
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "from the callback");
    }
    EXPECT_TRUE(thrown_elsewhere || std::thread::hardware_concurrency() < 2);
    EXPECT_LT(static_cast<std::size_t>(calls.load()), entries_of(serial(t.root)));
    EXPECT_EQ(threads_after(tasks), tasks);
    EXPECT_EQ(test_support::count_open_fds(), fds);
}

// max_threads 1 walks on the caller alone, and so does a walk of a tree
// with no directory below its root, however long it takes: no thread is
// ever started (none shows in /proc/self/task during the callbacks).
TEST(WalkParallel, NoHelperWhereNoneIsWanted) {
    shaped_tree t;
    const std::string flat = t.scratch / "flat";
    make_dir(flat);
    for (int i = 0; i < 2000; ++i)
        write_file(flat + "/f" + std::to_string(i));
    const int tasks = threads_at_rest();
    const struct {
        std::string root;
        unsigned threads;
    } cases[] = {{t.root, 1}, {flat, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        std::atomic<int> calls{0};
        std::atomic<int> most_tasks{0};
        std::atomic<bool> elsewhere{false};
        const std::thread::id caller = std::this_thread::get_id();
        fs::walk_parallel(
            native_path(c.root), {},
            [&](const fs::directory_entry&) {
                const int n = calls++;
                slow_start(n);
                if (n % 50 == 0)
                    most_tasks = std::max(most_tasks.load(), test_support::count_threads());
                elsewhere = elsewhere || std::this_thread::get_id() != caller;
                return fs::walk_action::go_on;
            },
            {}, c.threads);
        EXPECT_FALSE(elsewhere);
        EXPECT_EQ(most_tasks.load(), tasks);
        EXPECT_GT(calls.load(), 1000);
    }
}

// Unreadable directories, walked by an unprivileged user: each failure goes
// to on_error as the serial walk reports it, and the walk goes on; without
// on_error the first one is thrown once the helpers are gone;
// skip_permission_denied keeps them quiet; on_error's stop ends the walk.
TEST(WalkParallel, UnreadableDirectories) {
    test_support::shared_scratch_dir s;
    const std::string top = s / "top";
    make_dir(top, 0777);
    for (int a = 0; a < 20; ++a) {
        const std::string d = top + "/d" + std::to_string(a);
        make_dir(d);
        for (int f = 0; f < 40; ++f)
            write_file(d + "/f" + std::to_string(f));
        make_dir(d + "/sub");
        write_file(d + "/sub/x");
    }
    // Spread out, so that a walk stopped at the first leaves work undone.
    for (const char* locked : {"/d1", "/d3", "/d8", "/d11", "/d14/sub", "/d17"})
        ASSERT_EQ(::chmod((top + locked).c_str(), 0), 0);
    const int rc = test_support::run_unprivileged([&] {
        const listing want = serial(top);
        if (want.size() - entries_of(want) != 6)
            return 1;
        if (parallel(top).steps != want)
            return 2;
        const int tasks = threads_at_rest();
        const int fds = test_support::count_open_fds();
        const auto thrown = test_support::caught_error([&] {
            std::atomic<int> calls{0};
            fs::walk_parallel(native_path(top), {}, [&](const fs::directory_entry&) {
                slow_start(calls++);
                return fs::walk_action::go_on;
            });
        });
        if (!thrown || std::find(want.begin(), want.end(),
                                 error_step(thrown->who(), thrown->path1(),
                                            thrown->system_code())) == want.end())
            return 3;
        if (threads_after(tasks) != tasks || test_support::count_open_fds() != fds)
            return 4;
        fs::walk_options quiet;
        quiet.skip_permission_denied = true;
        const observed skipped = parallel(top, quiet);
        if (skipped.steps != serial(top, quiet) || skipped.summary.errors != 0 ||
            entries_of(skipped.steps) != entries_of(want))
            return 5;
        std::atomic<int> reports{0};
        const fs::walk_summary stopped = fs::walk_parallel(
            native_path(top), {}, [](const fs::directory_entry&) { return fs::walk_action::go_on; },
            [&](const fs::error& e) {
                ++reports;
                return e.system_code() == EACCES ? fs::walk_action::stop : fs::walk_action::go_on;
            });
        if (!stopped.stopped || stopped.errors != static_cast<std::uintmax_t>(reports.load()) ||
            reports < 1 || stopped.entries >= entries_of(want))
            return 6;
        return 0;
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(rc, 0) << "1: the serial walk's failures, 2: the reports, 3: the failure thrown, "
                        "4: threads or descriptors left, 5: skip_permission_denied, 6: stop";
}

// A chain of depth directories named link_name below dir, each also holding
// a file and a side directory with a file in it, made through descriptors
// (the deep paths cannot be named whole). Returns what a walk of dir must
// yield, in the form of step(), sorted.
listing make_branching_chain(const std::string& dir, int depth, const std::string& link_name) {
    listing out;
    std::string p = dir;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string dir_type = std::to_string(static_cast<int>(fs::file_type::directory));
    const std::string file_type = std::to_string(static_cast<int>(fs::file_type::regular));
    for (int level = 0; level < depth && fd >= 0; ++level) {
        // Side names that sort and hash differently from level to level, so
        // that the walk takes the chain first at some levels, the side at others.
        const std::string side = "side" + std::to_string(level % 7);
        const int made = ::mkdirat(fd, side.c_str(), 0755) | ::mkdirat(fd, link_name.c_str(), 0755);
        const int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const int sfd = ::openat(fd, side.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int sfile = ::openat(sfd, "s", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const int child = ::openat(fd, link_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool ok = made == 0 && file >= 0 && sfd >= 0 && sfile >= 0 && child >= 0;
        for (const int d : {file, sfd, sfile, fd})
            if (d >= 0)
                ::close(d);
        fd = ok ? child : -1;
        const std::string d = std::to_string(level);
        out.push_back(d + " " + dir_type + " " + dir_type + " " + p + "/" + link_name);
        out.push_back(d + " " + dir_type + " " + dir_type + " " + p + "/" + side);
        out.push_back(d + " " + file_type + " " + file_type + " " + p + "/file");
        out.push_back(std::to_string(level + 1) + " " + file_type + " " + file_type + " " + p +
                      "/" + side + "/s");
        p += "/" + link_name;
    }
    if (fd < 0)
        throw std::runtime_error("cannot make the chain below " + dir);
    ::close(fd);
    std::sort(out.begin(), out.end());
    return out;
}

// A tree far deeper than the descriptor limit, a side branch at every level,
// walked under a limit of 64 descriptors: every entry yielded (type and
// status answering at every depth, past the longest path the system takes),
// the descriptors held bounded by the budget, none left after.
TEST(WalkParallel, AnyDepthWithBoundedDescriptors) {
    scratch_dir s;
    const int depth = 1000;
    const listing want = make_branching_chain(s.str(), depth, "nnnn");
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        const int rc = test_support::run_in_child([&] {
            if (!test_support::limit_descriptors(64))
                return 1;
            const int fds = test_support::count_open_fds();
            std::atomic<int> calls{0};
            std::atomic<int> most_open{0};
            std::mutex m;
            observed o;
            o.summary = fs::walk_parallel(
                native_path(s.str()), {},
                [&](const fs::directory_entry& e) {
                    if (calls++ % 37 == 0)
                        most_open = std::max(most_open.load(), test_support::count_open_fds());
                    const std::string st = step(e);
                    std::lock_guard<std::mutex> g(m);
                    o.steps.push_back(st);
                    return fs::walk_action::go_on;
                },
                [&](const fs::error& e) {
                    std::fprintf(stderr, "%s\n", e.what());
                    return fs::walk_action::go_on;
                },
                threads);
            std::sort(o.steps.begin(), o.steps.end());
            if (o.steps != want || o.summary.errors != 0)
                return 2;
            // The budget of 32, and what each thread holds beyond it.
            if (most_open.load() - fds > 32 + 2 * static_cast<int>(threads))
                return 3;
            return test_support::count_open_fds() == fds ? 0 : 4;
        });
        EXPECT_EQ(rc, 0) << "2: what was yielded, 3: descriptors during, 4: after";
    }
    // Paths this long are beyond the scratch directory's own clean-up.
    EXPECT_EQ(std::system(("rm -rf '" + s.str() + "'/*").c_str()), 0);
}

// A directory far above the budget's reach is moved away during a deep walk
// on the caller alone, and a decoy of the same shape made in its place:
// what waited below the directories closed early is reached again by ".."
// through the directories actually walked, or by name where that leads
// elsewhere, and each is used only when it is the one recorded, so nothing
// of the decoy is yielded; a directory that cannot be found again is
// reported with its path.
TEST(WalkParallel, AnAncestorMovedDuringADeepWalkLeadsNowhereElse) {
    scratch_dir s;
    const int depth = 200, moved = 100;
    const std::string root = s / "root";
    make_dir(root);
    const listing want = make_branching_chain(root, depth, "n");
    std::string ancestor = root;
    for (int i = 0; i < moved; ++i)
        ancestor += "/n";
    const int fds = test_support::count_open_fds();
    std::vector<std::string> yielded, reports;
    bool done = false;
    fs::walk_parallel(
        native_path(root), {},
        [&](const fs::directory_entry& e) {
            yielded.push_back(e.path().string());
            if (!done && e.depth() == 150) {
                done = true;
                if (::rename(ancestor.c_str(), (s / "away").c_str()) != 0)
                    throw std::runtime_error("rename");
                // The decoy holds every name the walk could look for.
                std::string d = ancestor;
                for (int level = moved; level < depth; ++level) {
                    make_dir(d);
                    for (int k = 0; k < 7; ++k) {
                        make_dir(d + "/side" + std::to_string(k));
                        write_file(d + "/side" + std::to_string(k) + "/decoy");
                    }
                    d += "/n";
                }
            }
            return fs::walk_action::go_on;
        },
        [&](const fs::error& e) {
            reports.push_back(e.path1().string() + " " + std::to_string(e.system_code()));
            return fs::walk_action::go_on;
        },
        1);
    ASSERT_TRUE(done);
    for (const std::string& p : yielded)
        EXPECT_EQ(p.find("decoy"), std::string::npos) << p;
    for (const std::string& r : reports)
        EXPECT_EQ(r.rfind(ancestor, 0), 0u) << r; // the moved directory or one below it
    // Everything above the moved directory, and what its walked part still
    // reached, was yielded once each.
    std::set<std::string> once(yielded.begin(), yielded.end());
    EXPECT_EQ(once.size(), yielded.size());
    std::size_t above = 0;
    for (const std::string& w : want)
        above += w.find(ancestor + "/") == std::string::npos;
    std::size_t seen_above = 0;
    for (const std::string& p : yielded)
        seen_above += p.find(ancestor + "/") == std::string::npos;
    EXPECT_EQ(seen_above, above);
    EXPECT_EQ(test_support::count_open_fds(), fds);
}

// While another thread keeps swapping directories inside the tree for links
// to a directory outside it, parallel walks over and over never yield an
// entry of the outside directory.
TEST(WalkParallel, SwappingADirectoryForALinkNeverLeadsOutside) {
    const int fds = test_support::count_open_fds();
    test_support::swap_race race(8);
    const auto deadline = race.deadline();
    int walks = 0;
    std::atomic<int> outside_seen{0}, victims_as_links{0}, victims_as_dirs{0};
    std::set<std::thread::id> threads;
    std::mutex m;
    while (std::chrono::steady_clock::now() < deadline) {
        ++walks;
        std::atomic<int> calls{0};
        // Entries vanish and reappear under the walk: failures are expected,
        // only where the walk goes matters.
        fs::walk_parallel(
            native_path(race.tree), {},
            [&](const fs::directory_entry& e) {
                slow_start(calls++);
                const std::string leaf = e.path().leaf();
                outside_seen += race.from_outside(leaf);
                if (leaf.rfind("victim", 0) == 0) {
                    const fs::file_type t = e.type();
                    victims_as_links += t == fs::file_type::symlink;
                    victims_as_dirs += t == fs::file_type::directory;
                }
                std::lock_guard<std::mutex> g(m);
                threads.insert(std::this_thread::get_id());
                return fs::walk_action::go_on;
            },
            [](const fs::error&) { return fs::walk_action::go_on; });
    }
    race.stop();
    EXPECT_GT(walks, 0);
    EXPECT_GT(victims_as_links.load(), 0);
    EXPECT_GT(victims_as_dirs.load(), 0);
    EXPECT_EQ(outside_seen.load(), 0);
    EXPECT_TRUE(threads.size() > 1 || std::thread::hardware_concurrency() < 2);
    EXPECT_EQ(test_support::count_open_fds(), fds);
}

// A root that cannot be opened is thrown as the serial walk's constructor
// throws it, whether or not on_error is given, and nothing is yielded.
TEST(WalkParallel, RootFailuresAreThrownAsTheSerialConstructorThrowsThem) {
    test_support::entry_tree t;
    const int fds = test_support::count_open_fds();
    for (const std::string& root : {t.missing, t.file, t.dangling, std::string()}) {
        SCOPED_TRACE(root);
        const auto want = test_support::caught_error(
            [&] { fs::recursive_directory_iterator it(native_path(root)); });
        ASSERT_TRUE(want.has_value());
        for (const bool with_on_error : {false, true}) {
            bool called = false;
            const auto got = test_support::caught_error([&] {
                fs::walk_parallel(
                    native_path(root), {},
                    [&](const fs::directory_entry&) {
                        called = true;
                        return fs::walk_action::go_on;
                    },
                    with_on_error
                        ? std::function<fs::walk_action(const fs::error&)>([&](const fs::error&) {
                              called = true;
                              return fs::walk_action::go_on;
                          })
                        : nullptr);
            });
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(test_support::error_mismatch(
                          [&] { throw *got; }, {want->who(), want->path1().string(), "",
                                                want->system_code(), want->category_code(), ""}),
                      "");
            EXPECT_FALSE(called);
        }
    }
    EXPECT_EQ(test_support::count_open_fds(), fds);
}

} // namespace
