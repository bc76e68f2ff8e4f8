// Recursive removal.

#include "filesystem/operations.hpp"

#include "fs_error_capture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = ketra::filesystem;
using test_support::caught_error;
using test_support::lexists;
using test_support::make_dir;
using test_support::native_path;
using test_support::scratch_dir;
using test_support::write_file;

namespace {

TEST(RemoveAll, CountsEveryEntryAndRemovesTheTree) {
    scratch_dir tmp;
    const struct {
        const char* name;
        std::function<void(const std::string&)> build;
        std::uintmax_t count;
    } cases[] = {
        {"file", [](const std::string& p) { write_file(p, "x"); }, 1},
        {"empty_dir", [](const std::string& p) { make_dir(p); }, 1},
        {"dir_two_files_empty_subdir",
         [](const std::string& p) {
             make_dir(p);
             write_file(p + "/f1");
             write_file(p + "/f2", "y");
             make_dir(p + "/sub");
         },
         4},
        {"nested",
         [](const std::string& p) {
             make_dir(p);
             write_file(p + "/x");
             make_dir(p + "/s");
             write_file(p + "/s/y");
             make_dir(p + "/s/t");
             make_dir(p + "/s/t/u");
             test_support::make_symlink("..", p + "/s/t/u/up");
         },
         7},
        {"dangling_link",
         [](const std::string& p) { test_support::make_symlink("no/such/target", p); }, 1},
    };
    const int base = test_support::count_open_fds();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = tmp / c.name;
        c.build(p);
        EXPECT_EQ(fs::remove_all(native_path(p)), c.count);
        EXPECT_FALSE(lexists(p));
    }
    EXPECT_EQ(test_support::count_open_fds(), base);
}

TEST(RemoveAll, MissingPathCountsZero) {
    scratch_dir tmp;
    EXPECT_EQ(fs::remove_all(native_path(tmp / "missing")), 0u);
    EXPECT_EQ(fs::remove_all(native_path(tmp / "missing/below")), 0u);
}

TEST(RemoveAll, LinkIsRemovedAloneNeverFollowed) {
    scratch_dir tmp;
    make_dir(tmp / "target");
    write_file(tmp / "target/kept1");
    make_dir(tmp / "target/kept_dir");
    make_dir(tmp / "tree");
    test_support::make_symlink(tmp / "target", tmp / "tree/link");

    // A link at the top, then a link inside a tree.
    EXPECT_EQ(fs::remove_all(native_path(tmp / "tree/link")), 1u);
    EXPECT_FALSE(lexists(tmp / "tree/link"));
    test_support::make_symlink(tmp / "target", tmp / "tree/link");
    EXPECT_EQ(fs::remove_all(native_path(tmp / "tree")), 2u);
    EXPECT_FALSE(lexists(tmp / "tree"));

    EXPECT_TRUE(lexists(tmp / "target/kept1"));
    EXPECT_TRUE(lexists(tmp / "target/kept_dir"));
}

TEST(RemoveAll, PermissionFailureKeepsWhatWasRemoved) {
    scratch_dir tmp;
    ::chmod(tmp.str().c_str(), 0777);
    const std::string top = tmp / "top";
    const int rc = test_support::run_unprivileged([&] {
        // top/locked is read-only, so its one entry, sub, can be emptied but
        // not removed.
        make_dir(top);
        make_dir(top + "/locked");
        make_dir(top + "/locked/sub");
        write_file(top + "/locked/sub/x");
        write_file(top + "/locked/sub/y");
        if (::chmod((top + "/locked").c_str(), 0555) != 0)
            return 1;
        const auto e = caught_error([&] { fs::remove_all(native_path(top)); });
        if (!e)
            return 2;
        if (e->who() != "ketra::filesystem::remove" || e->system_code() != EACCES)
            return 3;
        if (e->path1().string() != top + "/locked/sub")
            return 4;
        if (lexists(top + "/locked/sub/x") || lexists(top + "/locked/sub/y"))
            return 5; // removed before the failure, and not put back
        return lexists(top + "/locked/sub") ? 0 : 6;
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(rc, 0);
}

// The entries below dir, counted by the standard library.
std::uintmax_t entries_below(const std::string& dir) {
    std::uintmax_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        ++n;
    return n;
}

// The error& form stops where the throwing form throws, holding what it
// throws, and answers the entries removed before the failure: the ones gone
// from the tree. Which those are depends on the order of the reads, so the
// count is checked against what is gone.
TEST(RemoveAll, ErrorFormCountsWhatWasRemovedBeforeTheFailure) {
    scratch_dir tmp;
    ::chmod(tmp.str().c_str(), 0777);
    const std::string top = tmp / "top";
    const int rc = test_support::run_unprivileged([&] {
        make_dir(top);
        for (const char* f : {"/a", "/b", "/c"})
            write_file(top + f);
        make_dir(top + "/d");
        write_file(top + "/d/e");
        make_dir(top + "/locked");
        make_dir(top + "/locked/sub");
        write_file(top + "/locked/sub/x");
        write_file(top + "/locked/sub/y");
        if (::chmod((top + "/locked").c_str(), 0555) != 0)
            return 1;
        const std::uintmax_t before = entries_below(top);
        fs::error err(fs::filesystem_error("earlier failure", fs::path(), EIO));
        const std::uintmax_t removed = fs::remove_all(native_path(top), err);
        if (!err || err.who() != "ketra::filesystem::remove" || err.system_code() != EACCES ||
            err.path1().string() != top + "/locked/sub")
            return 2;
        if (removed != before - entries_below(top))
            return 3;
        // What is left fails the same way for both forms.
        const auto e = caught_error([&] { fs::remove_all(native_path(top)); });
        const std::uintmax_t again = fs::remove_all(native_path(top), err);
        if (!e || again != 0 || err.who() != e->who() || err.path1() != e->path1() ||
            err.system_code() != e->system_code() || std::string(err.what()) != e->what())
            return 4;
        return 0;
    });
    ASSERT_EQ(::chmod((top + "/locked").c_str(), 0755), 0);
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(rc, 0) << "2: the failure held, 3: the count against what is gone, 4: both forms";
}

// A directory that cannot be read is reported by the iterator; an entry in a
// directory that can be read but not searched, by the status query.
TEST(RemoveAll, InaccessibleDirectoriesAreReported) {
    scratch_dir tmp;
    ::chmod(tmp.str().c_str(), 0777);
    const struct {
        const char* name;
        mode_t mode;
        const char* who;
        const char* failing; // below the directory
    } cases[] = {
        {"unreadable", 0333, "ketra::filesystem::directory_iterator constructor", ""},
        {"unsearchable", 0666, "ketra::filesystem::is_directory", "/f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = tmp / c.name;
        const std::string dir = top + "/dir";
        const int rc = test_support::run_unprivileged([&] {
            make_dir(top);
            make_dir(dir);
            write_file(dir + "/f");
            if (::chmod(dir.c_str(), c.mode) != 0)
                return 1;
            const auto e = caught_error([&] { fs::remove_all(native_path(top)); });
            if (!e)
                return 2;
            if (e->who() != c.who)
                return 3;
            return e->path1().string() == dir + c.failing && e->system_code() == EACCES ? 0 : 4;
        });
        if (rc == test_support::cannot_drop_privileges)
            GTEST_SKIP() << "cannot drop privileges";
        EXPECT_EQ(rc, 0);
    }
}

// Runs fn on a thread with a small stack and returns its result.
int on_small_stack(int (*fn)(void*), void* arg) {
    struct call {
        int (*fn)(void*);
        void* arg;
        int rc;
    } c{fn, arg, -1};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* c = static_cast<call*>(p);
            c->rc = c->fn(c->arg);
            return nullptr;
        },
        &c);
    pthread_attr_destroy(&attr);
    if (started != 0)
        return -1;
    pthread_join(thread, nullptr);
    return c.rc;
}

// A tree thousands of levels deep, far beyond the longest path the system
// takes in one piece and the limit of open files, is removed without deep
// recursion.
constexpr int deep_tree_depth = 3000;

TEST(RemoveAll, RemovesTreesDeeperThanTheLongestPath) {
    scratch_dir tmp;
    const int depth = deep_tree_depth;
    const int rc = test_support::run_in_child([&] {
        // Far deeper than this limit of open files allows open at once.
        if (!test_support::limit_descriptors(64))
            return 1;
        // Built through descriptors: the deep paths cannot be named whole.
        int fd = ::open(tmp.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < depth && fd >= 0; ++i) {
            const int child =
                ::mkdirat(fd, i == 0 ? "top" : "d", 0755) == 0
                    ? ::openat(fd, i == 0 ? "top" : "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                    : -1;
            ::close(fd);
            fd = child;
        }
        if (fd < 0)
            return 2;
        ::close(fd);
        std::string top = tmp / "top";
        const int removed = on_small_stack(
            [](void* p) {
                try {
                    return fs::remove_all(native_path(*static_cast<std::string*>(p))) ==
                                   deep_tree_depth
                               ? 0
                               : 3;
                } catch (...) {
                    return 4;
                }
            },
            &top);
        if (removed != 0)
            return removed;
        return lexists(top) ? 5 : 0;
    });
    EXPECT_EQ(rc, 0);
}

double race_seconds() {
    const char* s = std::getenv("KETRA_FS_RACE_SECONDS");
    return s != nullptr && *s != '\0' ? std::atof(s) : 2.0;
}

// Exchanges the entries at a and b; where the system cannot exchange in one
// step, moves them around in three.
void exchange(const std::string& a, const std::string& b, const std::string& spare) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ||
        errno != EINVAL)
        return;
    if (::rename(a.c_str(), spare.c_str()) == 0) {
        ::rename(b.c_str(), a.c_str());
        ::rename(spare.c_str(), b.c_str());
    }
}

// While one thread keeps swapping directories inside the tree for symbolic
// links to a directory outside it, recursive removal of the tree must never
// reach outside.
TEST(RemoveAll, SwappingADirectoryForALinkNeverReachesOutside) {
    scratch_dir tmp;
    // The directory outside holds files of the same names as the ones inside,
    // so that a walk that follows a link finds them.
    const int files = 20;
    const auto file = [](int i) { return "/f" + std::to_string(i); };
    const std::string outside = tmp / "outside";
    make_dir(outside);
    for (int i = 0; i < files; ++i)
        write_file(outside + file(i), "keep me");

    // Several swapped directories give each round more chances to go wrong.
    const int victims = 4;
    const std::string tree = tmp / "tree";
    const auto victim = [&](int k) { return tree + "/victim" + std::to_string(k); };
    const auto link = [&](int k) { return tmp / ("link" + std::to_string(k)); };
    const auto spare = [&](int k) { return tmp / ("spare" + std::to_string(k)); };

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(race_seconds());
    int rounds = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ++rounds;
        make_dir(tree);
        for (int k = 0; k < victims; ++k) {
            make_dir(victim(k));
            for (int i = 0; i < files; ++i)
                write_file(victim(k) + file(i));
            test_support::make_symlink(outside, link(k));
        }

        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            for (int k = 0; !stop.load(std::memory_order_relaxed); k = (k + 1) % victims)
                exchange(link(k), victim(k), spare(k));
        });
        // Failures are expected (entries vanish and reappear under the walk);
        // only what happens outside the tree matters.
        (void)caught_error([&] { fs::remove_all(native_path(tree)); });
        stop = true;
        swapper.join();

        for (int i = 0; i < files; ++i)
            ASSERT_TRUE(lexists(outside + file(i)))
                << "a file outside the tree was removed in round " << rounds;
        scratch_dir::remove_tree(tree);
        for (int k = 0; k < victims; ++k) {
            scratch_dir::remove_tree(link(k));
            scratch_dir::remove_tree(spare(k));
        }
    }
    EXPECT_GT(rounds, 0);
    for (int i = 0; i < files; ++i)
        EXPECT_EQ(test_support::read_file(outside + file(i)), "keep me");
}

// A thread moves an ancestor of where the removal works out of the tree
// while the removal climbs back from far below it, beyond what it keeps
// open: the removal stops with a failure the library found, and nothing of
// the directory the subtree was moved into is removed.
TEST(RemoveAll, AnAncestorMovedAwayStopsTheRemovalAndNothingOutsideGoes) {
    scratch_dir tmp;
    const int depth = 1000;
    std::string bottom = tmp / "tree/a";
    for (int i = 0; i < depth; ++i)
        bottom += "/d";
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(race_seconds());
    int rounds = 0, hits = 0;
    while (std::chrono::steady_clock::now() < deadline || hits == 0) {
        if (++rounds > 200)
            break;
        scratch_dir::remove_tree(tmp / "tree");
        scratch_dir::remove_tree(tmp / "elsewhere");
        make_dir(tmp / "elsewhere");
        write_file(tmp / "elsewhere/keep", "keep");
        make_dir(tmp / "tree");
        std::string p = tmp / "tree/a";
        make_dir(p);
        for (int i = 0; i < depth; ++i)
            make_dir(p += "/d");
        write_file(bottom + "/leaf");
        const int rc = test_support::run_in_child([&] {
            if (!test_support::limit_descriptors(64))
                return 1;
            bool moved = false;
            std::thread mover([&] {
                // Once the removal has reached the bottom, it is climbing back.
                while (lexists(bottom + "/leaf")) {
                }
                moved = ::rename((tmp / "tree/a").c_str(), (tmp / "elsewhere/a").c_str()) == 0;
            });
            const auto e = caught_error([&] { fs::remove_all(native_path(tmp / "tree")); });
            mover.join();
            if (!moved)
                return 10; // the removal was done first
            if (!e || e->path1().string() != tmp / "tree" || e->system_code() != 0 ||
                e->category_code() != fs::library_detected_failure)
                return 2;
            return 0;
        });
        ASSERT_TRUE(rc == 0 || rc == 10) << rc;
        hits += rc == 0;
        ASSERT_EQ(test_support::read_file(tmp / "elsewhere/keep"), "keep");
        if (rc == 0) {
            ASSERT_TRUE(lexists(tmp / "tree"));
            ASSERT_TRUE(lexists(tmp / "elsewhere/a"));
        }
    }
    EXPECT_GT(hits, 0);
}

} // namespace
