// Walking trees: directory entries and their answers, the order and reach
// of recursive_directory_iterator, its options, and how a walk goes on after
// an error.

#include "filesystem/operations.hpp"
#include "filesystem/walk.hpp"

#include "entry_tree.hpp"
#include "fs_error_capture.hpp"
#include "swap_race.hpp"
#include "test_support.hpp"
#include "typed_tree.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using test_support::caught_error;
using test_support::make_dir;
using test_support::native_path;
using test_support::scratch_dir;
using test_support::write_file;

namespace {

// One step of a walk as the tests write it: "depth path" for an entry, "!"
// and the error's who, path and number for a failed increment.
using transcript = std::vector<std::string>;

std::string step(const fs::directory_entry& e) {
    return std::to_string(e.depth()) + " " + e.path().string();
}

std::string error_step(const fs::filesystem_error& e) {
    return "! " + e.who() + " " + e.path1().string() + " " + std::to_string(e.system_code());
}

std::string error_step(const fs::error& e) {
    return "! " + e.who() + " " + e.path1().string() + " " + std::to_string(e.system_code());
}

// Walks root to the end, going on after every failed increment (which
// leaves the iterator on a directory already written down); before each
// increment from a new entry, act may call skip_children().
transcript walk(const std::string& root, const fs::walk_options& options = {},
                const std::function<void(fs::recursive_directory_iterator&)>& act = nullptr) {
    transcript out;
    bool fresh = true;
    for (fs::recursive_directory_iterator it(native_path(root), options), end; it != end;) {
        if (fresh) {
            out.push_back(step(*it));
            if (act)
                act(it);
        }
        try {
            ++it;
            fresh = true;
        } catch (const fs::filesystem_error& e) {
            out.push_back(error_step(e));
            fresh = false;
        }
    }
    return out;
}

// The same walk through the non-throwing forms, as a plain loop: a failure
// held after an increment is written down where the walk stands, and the
// one that ended the walk (or kept it from starting) after the loop.
transcript walk_err(const std::string& root, const fs::walk_options& options = {}) {
    transcript out;
    fs::error err;
    for (fs::recursive_directory_iterator it(native_path(root), options, err), end; it != end;
         it.increment(err)) {
        if (err)
            out.push_back(error_step(err));
        else
            out.push_back(step(*it));
    }
    if (err)
        out.push_back(error_step(err));
    return out;
}

// The same walk written with plain POSIX calls: depth first, each directory
// before its contents, in the order readdir gives; directories entered only
// when lstat says so and their depth is below max_depth.
void expected_walk(const std::string& dir, std::size_t depth, std::size_t max_depth,
                   transcript& out) {
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : names) {
        const std::string p = dir + "/" + name;
        out.push_back(std::to_string(depth) + " " + p);
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && depth < max_depth)
            expected_walk(p, depth + 1, max_depth, out);
    }
}

transcript expected(const std::string& root, std::size_t max_depth = SIZE_MAX) {
    transcript out;
    expected_walk(root, 0, max_depth, out);
    return out;
}

// a/{b/{c}, d}, e, f/ (empty), and a link to a that is never entered.
struct small_tree {
    scratch_dir scratch;
    const std::string root = scratch / "root";
    small_tree() {
        make_dir(root);
        make_dir(root + "/a");
        make_dir(root + "/a/b");
        write_file(root + "/a/b/c", "ccc");
        write_file(root + "/a/d");
        write_file(root + "/e");
        make_dir(root + "/f");
        test_support::make_symlink("a", root + "/link_to_a");
    }
};

TEST(DirectoryEntry, AnswersForEveryKindOfEntry) {
    test_support::typed_tree t;
    std::map<std::string, fs::directory_entry> copies, copies_unasked;
    const int fds = test_support::count_open_fds();
    fs::walk_options top_only;
    top_only.max_depth = 0;
    for (fs::recursive_directory_iterator it(native_path(t.scratch.str()), top_only), end;
         it != end; ++it) {
        const fs::directory_entry& e = *it;
        EXPECT_EQ(e.depth(), 0u);
        copies[e.path().leaf()] = e; // taken before anything was asked
        copies_unasked[e.path().leaf()] = e;
        const fs::file_status own = e.symlink_status();
        const fs::file_status target = e.status();
        EXPECT_EQ(own.inode(), fs::symlink_status(e.path()).inode()) << e.path();
        EXPECT_EQ(target.inode(), fs::status(e.path()).inode()) << e.path();
        EXPECT_EQ(target.size(), fs::status(e.path()).size()) << e.path();
        EXPECT_EQ(target.permissions(), fs::status(e.path()).permissions()) << e.path();
        EXPECT_EQ(target.link_count(), fs::status(e.path()).link_count()) << e.path();
        EXPECT_EQ(target.last_write_time_ns(), fs::status(e.path()).last_write_time_ns())
            << e.path();
        copies[e.path().leaf() + " asked"] = e; // taken with every answer read
    }
    EXPECT_EQ(test_support::count_open_fds(), fds);
    ASSERT_EQ(copies.size(), 2 * t.entries.size());
    for (const test_support::typed_entry& want : t.entries) {
        SCOPED_TRACE(want.name);
        // A copy made before the questions asks them of its path; one made
        // after keeps the answers.
        for (const char* suffix : {"", " asked"}) {
            const fs::directory_entry& e = copies.at(want.name + suffix);
            EXPECT_EQ(e.path().string(), t.scratch / want.name);
            EXPECT_EQ(e.type(), want.own);
            EXPECT_EQ(e.symlink_status().type(), want.own);
            EXPECT_EQ(e.status().type(), want.target);
        }
    }
    // What a copy has read stays, even when the entry goes away; what it
    // has not read is asked then.
    const fs::directory_entry kept = copies.at("file asked");
    const fs::directory_entry unasked = copies_unasked.at("file");
    ASSERT_EQ(::unlink((t.scratch / "file").c_str()), 0);
    EXPECT_EQ(kept.status().size(), 10);
    EXPECT_EQ(unasked.status().type(), fs::file_type::not_found);
    EXPECT_EQ(unasked.type(), fs::file_type::regular); // it came with the directory read
}

// In a directory that can be read but not searched, an entry's name and
// type come with the read, but its status cannot be asked: the error& forms
// hold what the throwing forms throw, answer the default, and clear err
// once an answer is read.
TEST(DirectoryEntry, ErrorFormsHoldWhatTheQuestionsThrow) {
    test_support::shared_scratch_dir s;
    const std::string top = s / "top";
    make_dir(top, 0777);
    make_dir(top + "/closed");
    write_file(top + "/closed/f");
    ASSERT_EQ(::chmod((top + "/closed").c_str(), 0444), 0);
    const int rc = test_support::run_unprivileged([&] {
        const auto same = [](const fs::error& held, const std::optional<fs::filesystem_error>& e) {
            return e && held && held.who() == e->who() && held.path1() == e->path1() &&
                   held.system_code() == e->system_code() &&
                   held.category_code() == e->category_code() &&
                   std::string(held.what()) == e->what();
        };
        fs::error err;
        fs::recursive_directory_iterator it(native_path(top + "/closed"), err);
        if (err || it == fs::recursive_directory_iterator())
            return 1;
        const fs::directory_entry& e = *it;
        fs::error held(fs::filesystem_error("earlier failure", fs::path(), EIO));
        if (e.symlink_status(held).type() != fs::file_type::not_found ||
            !same(held, caught_error([&] { e.symlink_status(); })) || held.system_code() != EACCES)
            return 2;
        if (e.status(held).type() != fs::file_type::not_found ||
            !same(held, caught_error([&] { e.status(); })))
            return 3;
        // The type comes with the read where the system reports it; else
        // it is asked, and fails as symlink_status() does.
        const fs::file_type told = e.type(held);
        if (held ? told != fs::file_type::not_found || !same(held, caught_error([&] { e.type(); }))
                 : told != fs::file_type::regular)
            return 4;
        it.increment(err);
        return !err && it == fs::recursive_directory_iterator() ? 0 : 5;
    });
    ASSERT_EQ(::chmod((top + "/closed").c_str(), 0755), 0);
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(rc, 0) << "2: symlink_status, 3: status, 4: type, 5: the walk after them";
}

TEST(RecursiveDirectoryIterator, DepthFirstEachDirectoryBeforeItsContents) {
    small_tree t;
    const transcript want = expected(t.root);
    ASSERT_EQ(want.size(), 7u); // a, a/b, a/b/c, a/d, e, f, link_to_a
    EXPECT_EQ(walk(t.root), want);
    // The root's text is kept as given; a trailing separator is dropped by
    // the path itself.
    EXPECT_EQ(walk(t.root + "/"), want);
    // "." yields bare names, as directory_iterator does.
    const int rc = test_support::run_in_child([&] {
        if (::chdir(t.root.c_str()) != 0)
            return 1;
        transcript bare = want;
        for (std::string& s : bare)
            s.replace(2, t.root.size() + 1, "");
        return walk(".") == bare ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    // The root directory: entries are "/name".
    fs::walk_options top_only;
    top_only.max_depth = 0;
    const transcript slash = walk("/", top_only);
    ASSERT_FALSE(slash.empty());
    for (const std::string& s : slash)
        EXPECT_EQ(s.rfind("0 /", 0), 0u) << s;
    EXPECT_EQ(slash.size(), expected("/", 0).size());
}

TEST(RecursiveDirectoryIterator, MaxDepthAndSkipChildren) {
    small_tree t;
    for (const std::size_t max : {std::size_t(0), std::size_t(1)}) {
        SCOPED_TRACE(max);
        fs::walk_options options;
        options.max_depth = max;
        EXPECT_EQ(walk(t.root, options), expected(t.root, max));
    }
    // Skipping a leaves out b, c and d; skipping a file changes nothing.
    transcript want;
    for (const std::string& s : expected(t.root))
        if (s.find(t.root + "/a/") == std::string::npos)
            want.push_back(s);
    EXPECT_EQ(walk(t.root, {},
                   [&](fs::recursive_directory_iterator& it) {
                       if (it->path().leaf() == "a" || it->path().leaf() == "e")
                           it.skip_children();
                   }),
              want);
}

// Two non-empty sibling directories: skipping the first one seen leaves the
// other's contents in the walk.
TEST(RecursiveDirectoryIterator, SkipChildrenKeepsOutOneDirectoryOnly) {
    scratch_dir s;
    for (const char* d : {"one", "two"}) {
        make_dir(s / d);
        write_file(s / d + "/inside");
    }
    std::string skipped;
    const transcript got = walk(s.str(), {}, [&](fs::recursive_directory_iterator& it) {
        if (skipped.empty() && it->type() == fs::file_type::directory) {
            skipped = it->path().string();
            it.skip_children();
        }
    });
    transcript want;
    for (const std::string& st : expected(s.str()))
        if (st.find(skipped + "/") == std::string::npos)
            want.push_back(st);
    ASSERT_EQ(want.size(), 3u); // both directories and the other one's entry
    EXPECT_EQ(got, want);
}

TEST(RecursiveDirectoryIterator, CopiesShareOnePositionAndTheEndIsFinal) {
    small_tree t;
    fs::recursive_directory_iterator it(native_path(t.root));
    fs::recursive_directory_iterator copy = it;
    const std::string first = it->path().string();
    ++it;
    EXPECT_EQ(copy->path().string(), it->path().string());
    EXPECT_NE(copy->path().string(), first);
    while (it != fs::recursive_directory_iterator())
        ++it;
    EXPECT_NE(copy, it); // still holds the finished walk
    ++copy;
    EXPECT_EQ(copy, fs::recursive_directory_iterator());

    scratch_dir empty;
    EXPECT_EQ(fs::recursive_directory_iterator(native_path(empty.str())),
              fs::recursive_directory_iterator());
}

TEST(RecursiveDirectoryIterator, ConstructionFailures) {
    test_support::entry_tree t;
    const struct {
        std::string root;
        int err;
    } cases[] = {{t.missing, ENOENT}, {t.file, ENOTDIR}, {t.dangling, ENOENT}, {"", ENOENT}};
    const int fds = test_support::count_open_fds();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const auto e =
            caught_error([&] { fs::recursive_directory_iterator it(native_path(c.root)); });
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->who(), "ketra::filesystem::recursive_directory_iterator constructor");
        EXPECT_EQ(e->path1().string(), c.root);
        EXPECT_EQ(e->system_code(), c.err);
    }
    EXPECT_EQ(test_support::count_open_fds(), fds);
    // A link at the root is followed.
    EXPECT_EQ(walk(t.link_to_dir), transcript{"0 " + t.link_to_dir + "/inside"});
}

const char* const incr_who = "ketra::filesystem::recursive_directory_iterator::operator++";

// top/sub/up links back to top, an ancestor: yielded, reported once, not
// entered. top/ext links to a directory outside: entered only when links
// are followed.
TEST(RecursiveDirectoryIterator, FollowingLinksStopsAtALoop) {
    scratch_dir s;
    const std::string top = s / "top";
    make_dir(top);
    make_dir(top + "/sub");
    write_file(top + "/sub/file");
    test_support::make_symlink("..", top + "/sub/up");
    make_dir(s / "outside");
    write_file(s / "outside/o");
    test_support::make_symlink("../outside", top + "/ext");

    const transcript plain = walk(top);
    EXPECT_EQ(plain, expected(top));
    fs::walk_options follow;
    follow.follow_links = true;
    const transcript got = walk(top, follow);
    int loops = 0;
    bool entered_ext = false;
    for (const std::string& st : got) {
        if (st[0] == '!') {
            ++loops;
            EXPECT_EQ(st, std::string("! ") + incr_who + " " + top + "/sub/up " +
                              std::to_string(ELOOP));
        }
        entered_ext = entered_ext || st == "1 " + top + "/ext/o";
        EXPECT_EQ(st.find("/up/"), std::string::npos) << st;
    }
    EXPECT_EQ(loops, 1);
    EXPECT_TRUE(entered_ext);
    EXPECT_EQ(got.size(), plain.size() + 2); // ext/o and the report
}

// top/a, top/locked (no permission) holding x, top/z/y: reading locked fails,
// the walk goes on with z; skip_permission_denied skips it silently.
TEST(RecursiveDirectoryIterator, AnUnreadableDirectoryIsReportedAndTheWalkGoesOn) {
    test_support::shared_scratch_dir s;
    const std::string top = s / "top";
    make_dir(top, 0777);
    write_file(top + "/a");
    make_dir(top + "/locked");
    write_file(top + "/locked/x");
    make_dir(top + "/z", 0777);
    write_file(top + "/z/y");
    ASSERT_EQ(::chmod((top + "/locked").c_str(), 0), 0);
    transcript all = expected(top);
    ASSERT_EQ(all.size(), 5u);
    const int rc = test_support::run_unprivileged([&] {
        transcript want;
        for (const std::string& st : all) {
            if (st.find("/locked/") != std::string::npos)
                continue;
            want.push_back(st);
            if (st == "0 " + top + "/locked")
                want.push_back(std::string("! ") + incr_who + " " + top + "/locked " +
                               std::to_string(EACCES));
        }
        if (walk(top) != want)
            return 1;
        if (walk_err(top) != want)
            return 3;
        fs::walk_options skip;
        skip.skip_permission_denied = true;
        want.erase(std::remove(want.begin(), want.end(),
                               std::string("! ") + incr_who + " " + top + "/locked " +
                                   std::to_string(EACCES)),
                   want.end());
        if (walk_err(top, skip) != want)
            return 4;
        return walk(top, skip) == want ? 0 : 2;
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(rc, 0) << "1: plain walk, 2: skipping permission failures, 3 and 4: the same "
                        "through increment(error&)";
}

// A tmpfs mounted inside the tree, in a private mount namespace.
TEST(RecursiveDirectoryIterator, SameFileSystemStaysOffOtherDevices) {
    scratch_dir s;
    const std::string top = s / "top";
    make_dir(top);
    make_dir(top + "/mnt");
    write_file(top + "/here");
    constexpr int cannot_mount = 77;
    const int rc = test_support::run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", (top + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
            return cannot_mount;
        write_file(top + "/mnt/inside");
        const transcript all = walk(top);
        fs::walk_options same;
        same.same_file_system = true;
        transcript want;
        for (const std::string& st : all)
            if (st.find("/mnt/") == std::string::npos)
                want.push_back(st);
        if (all.size() != 3 || want.size() != 2)
            return 1;
        return walk(top, same) == want ? 0 : 2;
    });
    if (rc == cannot_mount)
        GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
    EXPECT_EQ(rc, 0);
}

// A chain of depth directories named name, made through descriptors below
// dir (the deep paths cannot be named whole).
bool make_chain(const std::string& dir, const std::string& name, int depth) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        const int child = ::mkdirat(fd, name.c_str(), 0755) == 0
                              ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : -1;
        ::close(fd);
        fd = child;
    }
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// With a limit of 64 open files a walk keeps at most 16 directories open.
constexpr rlim_t low_limit = 64;
constexpr int low_limit_budget = 16;

// 3 000 levels of 100-byte names: paths far past the longest the system
// takes in one piece, walked to the end with type() and status() answering
// at every level.
TEST(RecursiveDirectoryIterator, WalksFarPastTheLongestPath) {
    scratch_dir s;
    const int depth = 3000;
    const std::string name(100, 'n');
    const int rc = test_support::run_in_child([&] {
        if (!make_chain(s.str(), name, depth))
            return 1;
        int seen = 0;
        for (fs::recursive_directory_iterator it(native_path(s.str())), end; it != end; ++it) {
            if (it->type() != fs::file_type::directory ||
                it->status().type() != fs::file_type::directory || it.depth() != std::size_t(seen))
                return 2;
            if (++seen == depth && it->path().string().size() <= PATH_MAX)
                return 3;
        }
        return seen == depth ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
}

// A chain of 20 000 levels under a limit of 64 open files: every level is
// yielded and answers status() relative to what the walk holds, the walk
// and the removal keep only a few descriptors open at any depth, and none
// after.
TEST(RecursiveDirectoryIterator, AnyDepthWithABoundedNumberOfDescriptors) {
    scratch_dir s;
    const int depth = 20000;
    const int rc = test_support::run_in_child([&] {
        if (!make_chain(s.str(), "d", depth))
            return 1;
        write_file(s / "z"); // after the chain, in the root
        if (!test_support::limit_descriptors(low_limit))
            return 1;
        const int fds = test_support::count_open_fds();
        int seen = 0, most_open = 0;
        for (fs::recursive_directory_iterator it(native_path(s.str())), end; it != end; ++it) {
            if (it->path().leaf() == "z")
                continue;
            if (it.depth() != std::size_t(seen) || it->type() != fs::file_type::directory)
                return 2;
            if (++seen % 1000 == 0 || seen > depth - 3) {
                if (it->status().type() != fs::file_type::directory ||
                    it->symlink_status().inode() == 0)
                    return 3;
                most_open = std::max(most_open, test_support::count_open_fds() - fds);
            }
        }
        if (seen != depth)
            return 4;
        if (most_open < 2 || most_open > low_limit_budget)
            return 5;
        if (test_support::count_open_fds() != fds)
            return 6;
        // The removal, with the descriptors counted by a thread meanwhile.
        std::atomic<bool> done{false};
        std::atomic<int> most_removing{0};
        std::thread counter([&] {
            while (!done.load())
                most_removing =
                    std::max(most_removing.load(), test_support::count_open_fds() - fds);
        });
        const std::uintmax_t removed = fs::remove_all(native_path(s / "d"));
        done = true;
        counter.join();
        if (removed != std::uintmax_t(depth) || test_support::lexists(s / "d"))
            return 7;
        // The counting thread's own listing is not counted.
        if (most_removing > low_limit_budget)
            return 8;
        return test_support::count_open_fds() == fds ? 0 : 9;
    });
    EXPECT_EQ(rc, 0) << "2, 3: a level's answers; 4: levels seen; 5, 8: descriptors held; "
                        "6, 9: descriptors left; 7: the removal";
}

// A wide and deep tree under the low limit: the same walk as one that keeps
// every level open.
TEST(RecursiveDirectoryIterator, ABoundedWalkYieldsWhatAnUnboundedOneDoes) {
    scratch_dir s;
    // Three branches, each 60 levels deep, every level holding files before
    // and after its subdirectory and a few more entries (a link, an empty
    // directory).
    for (const char* branch : {"p", "q", "r"}) {
        std::string dir = s / branch;
        make_dir(dir);
        for (int level = 0; level < 60; ++level) {
            write_file(dir + "/a" + std::to_string(level));
            write_file(dir + "/z" + std::to_string(level));
            if (level % 7 == 0) {
                make_dir(dir + "/empty");
                test_support::make_symlink("..", dir + "/up");
            }
            make_dir(dir += "/sub");
        }
    }
    const transcript unlimited = walk(s.str());
    ASSERT_EQ(unlimited, expected(s.str()));
    const int rc = test_support::run_in_child([&] {
        if (!test_support::limit_descriptors(low_limit))
            return 1;
        return walk(s.str()) == unlimited ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

// With no descriptor free, the level that cannot be opened is reported once,
// and the walk goes on after it.
TEST(RecursiveDirectoryIterator, RunningOutOfDescriptorsIsReportedAndTheWalkGoesOn) {
    scratch_dir s;
    ASSERT_TRUE(make_chain(s.str(), "d", 40));
    write_file(s / "z");
    const int rc = test_support::run_in_child([&] {
        // The report is built while every descriptor is taken; let the
        // checkers of a sanitizer build take what they need beforehand.
        (void)caught_error([] { throw fs::filesystem_error("warm-up", fs::path(), EMFILE); });
        const transcript unlimited = walk(s.str());
        // Every descriptor is taken but one, which the root takes.
        if (!test_support::limit_descriptors(
                static_cast<rlim_t>(test_support::count_open_fds() + 12)))
            return 1;
        std::vector<int> taken;
        for (int fd; (fd = ::dup(0)) >= 0;)
            taken.push_back(fd);
        if (errno != EMFILE || taken.empty())
            return 1;
        ::close(taken.back());
        const transcript got = walk(s.str());
        int errors = 0;
        for (const std::string& st : got)
            if (st[0] == '!')
                errors += st.find(" " + std::to_string(EMFILE)) != std::string::npos ? 1 : 100;
        const bool z = std::find(got.begin(), got.end(), "0 " + s / "z") != got.end();
        return errors == 1 && z && got.size() == 3 && unlimited.size() == 41 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

// While another thread keeps swapping a directory inside the tree for a link
// to a directory outside it, walks over and over never yield an entry of
// the outside directory.
TEST(RecursiveDirectoryIterator, SwappingADirectoryForALinkNeverLeadsOutside) {
    const int fds = test_support::count_open_fds();
    test_support::swap_race race(4);
    const auto deadline = race.deadline();
    int walks = 0;
    int outside_seen = 0;
    int victims_as_links = 0, victims_as_dirs = 0; // the swaps happened under the walks
    while (std::chrono::steady_clock::now() < deadline) {
        ++walks;
        fs::recursive_directory_iterator it(native_path(race.tree));
        for (const fs::recursive_directory_iterator end; it != end;) {
            const std::string leaf = it->path().leaf();
            outside_seen += race.from_outside(leaf);
            if (leaf.rfind("victim", 0) == 0) {
                const fs::file_type t = it->type();
                victims_as_links += t == fs::file_type::symlink;
                victims_as_dirs += t == fs::file_type::directory;
            }
            // Entries vanish and reappear under the walk: failures are
            // expected, only where the walk goes matters.
            for (;;) {
                try {
                    ++it;
                    break;
                } catch (const fs::filesystem_error&) {
                    if (it == end)
                        break;
                }
            }
        }
    }
    race.stop();
    EXPECT_GT(walks, 0);
    EXPECT_GT(victims_as_links, 0);
    EXPECT_GT(victims_as_dirs, 0);
    EXPECT_EQ(outside_seen, 0);
    EXPECT_EQ(test_support::count_open_fds(), fds);
}

// A thread moves an ancestor of the walk's position out of the tree while
// the walk is far below it, beyond what it keeps open: the moved subtree is
// walked to its end, the directory that no longer leads back is reported as
// a failure the library found, the walk goes on in the tree, and nothing of
// the directory the subtree was moved into is yielded.
TEST(RecursiveDirectoryIterator, AnAncestorMovedAwayIsReportedAndNeverLeadsOutside) {
    scratch_dir s;
    const std::string tree = s / "tree";
    make_dir(tree);
    make_dir(s / "elsewhere");
    for (int i = 0; i < 10; ++i)
        write_file(s / ("elsewhere/outside_" + std::to_string(i)));
    const int depth = 1000;
    ASSERT_TRUE(make_chain(tree, "a", 1));
    ASSERT_TRUE(make_chain(tree + "/a", "d", depth));
    write_file(tree + "/after");
    const int rc = test_support::run_in_child([&] {
        if (!test_support::limit_descriptors(low_limit))
            return 1;
        std::atomic<bool> deep{false}, moved{false};
        std::thread mover([&] {
            while (!deep.load()) {
            }
            moved = ::rename((tree + "/a").c_str(), (s / "elsewhere/a").c_str()) == 0;
        });
        int levels = 0, reports = 0, outside = 0;
        bool after = false;
        fs::recursive_directory_iterator it(native_path(tree));
        for (const fs::recursive_directory_iterator end; it != end;) {
            levels += it->path().leaf() == "d";
            outside += it->path().leaf().rfind("outside_", 0) == 0;
            after = after || it->path().leaf() == "after";
            if (it.depth() == depth / 2 && !deep) {
                deep = true;
                mover.join();
            }
            try {
                ++it;
            } catch (const fs::filesystem_error& e) {
                if (e.path1().string() != tree || e.system_code() != 0 ||
                    e.category_code() != fs::library_detected_failure)
                    return 2;
                ++reports;
            }
        }
        if (!moved)
            return 3;
        return levels == depth && reports == 1 && outside == 0 && after ? 0 : 4;
    });
    EXPECT_EQ(rc, 0) << "2: another report; 3: not moved; 4: what was yielded";
}

} // namespace
