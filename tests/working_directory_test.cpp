// The working directory, the initial path and completion of relative paths.
// The working directory belongs to the whole process, so every test that
// changes it does so in a forked child.

#include "filesystem/operations.hpp"

#include "fs_error_capture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = ketra::filesystem;
using test_support::caught_error;
using test_support::run_in_child;
using test_support::scratch_dir;

namespace {

// Makes nested directories below base until the whole text is exactly
// length characters long, and returns it.
std::string nested_dirs_of_length(const std::string& base, std::size_t length) {
    std::string p = base;
    while (p.size() < length) {
        std::size_t name = std::min<std::size_t>(length - p.size() - 1, 40);
        if (length - p.size() - 1 - name == 1)
            --name; // leave room for a last "/x"
        p += "/" + std::string(name, 'n');
        test_support::make_dir(p);
    }
    return p;
}

TEST(CurrentPath, ReadsWorkingDirectoriesOfAnyLength) {
    scratch_dir tmp;
    for (const std::size_t length : {31, 32, 33, 64, 700}) {
        if (length < tmp.str().size() + 2)
            continue; // a long TMPDIR leaves no room for the short cases
        SCOPED_TRACE(length);
        const std::string dir = nested_dirs_of_length(tmp.str(), length);
        ASSERT_EQ(dir.size(), length);
        const int rc = run_in_child([&] {
            if (::chdir(dir.c_str()) != 0)
                return 1;
            return fs::current_path().string() == dir ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
    }
}

TEST(CurrentPath, RemovedWorkingDirectoryThrows) {
    scratch_dir tmp;
    test_support::make_dir(tmp / "gone");
    const int rc = run_in_child([&] {
        if (::chdir((tmp / "gone").c_str()) != 0 || ::rmdir((tmp / "gone").c_str()) != 0)
            return 1;
        const auto e = caught_error([] { fs::current_path(); });
        if (!e)
            return 2;
        if (e->who() != "ketra::filesystem::current_path" || !e->path1().empty())
            return 3;
        return e->system_code() == ENOENT ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
}

TEST(InitialPath, FixedByTheFirstSuccessfulCall) {
    scratch_dir tmp;
    test_support::make_dir(tmp / "gone");
    test_support::make_dir(tmp / "first");
    test_support::make_dir(tmp / "second");
    // A fresh process, where initial_path has not been called yet.
    const int rc = run_in_child([&] {
        // A first call that fails leaves the stored path empty ...
        if (::chdir((tmp / "gone").c_str()) != 0 || ::rmdir((tmp / "gone").c_str()) != 0)
            return 1;
        if (!caught_error([] { fs::initial_path(); }))
            return 2;
        // ... and the next call reads the working directory again.
        if (::chdir((tmp / "first").c_str()) != 0)
            return 1;
        const fs::path& first = fs::initial_path();
        if (first.string() != tmp / "first")
            return 3;
        if (::chdir((tmp / "second").c_str()) != 0)
            return 1;
        if (fs::current_path().string() != tmp / "second")
            return 4;
        const fs::path& again = fs::initial_path();
        return &again == &first && again.string() == tmp / "first" ? 0 : 5;
    });
    EXPECT_EQ(rc, 0);
}

// Threads that all make the first call at once, in fresh processes whose
// working directory needs several doublings of the buffer: every one of them
// gets the same object holding the right text.
TEST(InitialPath, ConcurrentFirstCallsAgree) {
    scratch_dir tmp;
    const std::string dir = nested_dirs_of_length(tmp.str(), 300);
    constexpr int threads = 32;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int rc = run_in_child([&] {
            if (::chdir(dir.c_str()) != 0)
                return 1;
            std::atomic<int> ready{0};
            std::vector<const fs::path*> seen(threads, nullptr);
            std::vector<std::string> texts(threads);
            std::vector<std::thread> pool;
            for (int i = 0; i < threads; ++i)
                pool.emplace_back([&, i] {
                    ++ready;
                    while (ready.load() < threads)
                        std::this_thread::yield();
                    seen[i] = &fs::initial_path();
                    texts[i] = seen[i]->string();
                });
            for (std::thread& t : pool)
                t.join();
            for (int i = 0; i < threads; ++i)
                if (seen[i] != seen[0] || texts[i] != dir)
                    return 2;
            return 0;
        });
        ASSERT_EQ(rc, 0);
    }
}

TEST(Complete, Table) {
    const struct {
        const char* ph;
        const char* base;
        const char* expected;
    } cases[] = {
        {"", "/c", ""},
        {"/x", "/c", "/x"},
        {"/x", "rel", "/x"},
        {"a/b", "/c", "/c/a/b"},
        {"a", "rel", "rel/a"},
        {"a", "/", "/a"},
        {"../a", "/c", "/c/../a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ph) + " on " + c.base);
        EXPECT_EQ(fs::complete(fs::path(c.ph), fs::path(c.base)).string(), c.expected);
    }
}

TEST(SystemComplete, Table) {
    const std::string cwd = fs::current_path().string();
    const struct {
        const char* ph;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"/x", "/x"},
        {"a/b", cwd + "/a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ph);
        EXPECT_EQ(fs::system_complete(fs::path(c.ph)).string(), c.expected);
    }
}

TEST(SystemComplete, ReadsTheWorkingDirectoryOnlyForRelativePaths) {
    scratch_dir tmp;
    test_support::make_dir(tmp / "gone");
    const int rc = run_in_child([&] {
        if (::chdir((tmp / "gone").c_str()) != 0 || ::rmdir((tmp / "gone").c_str()) != 0)
            return 1;
        if (!fs::system_complete(fs::path()).empty())
            return 2;
        if (fs::system_complete(fs::path("/x")).string() != "/x")
            return 3;
        const auto e = caught_error([] { fs::system_complete(fs::path("a")); });
        return e && e->who() == "ketra::filesystem::current_path" ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace

// Changing the working directory: relative paths then resolve from there,
// initial_path() keeps the directory of its first call, and a refusal
// leaves the working directory where it was.
TEST(WorkingDirectory, ChangedByCurrentPath) {
    scratch_dir s;
    test_support::make_dir(s / "sub");
    test_support::write_file(s / "sub/f", "x");
    test_support::write_file(s / "file", "y");
    const int rc = run_in_child([&] {
        const std::string initial = fs::initial_path().string();
        fs::current_path(test_support::native_path(s.str()));
        fs::current_path(test_support::native_path("sub"));
        int failed = 0;
        if (fs::current_path().string() !=
            fs::canonical(test_support::native_path(s / "sub")).string())
            failed |= 1;
        if (!fs::exists(fs::path("f")) || fs::initial_path().string() != initial)
            failed |= 2;
        fs::error err;
        fs::current_path(test_support::native_path(s / "file"), err);
        if (!err || err.system_code() != ENOTDIR ||
            err.who() != "ketra::filesystem::current_path" || err.path1().string() != s / "file")
            failed |= 4;
        if (!fs::exists(fs::path("f")))
            failed |= 8;
        const auto e =
            caught_error([&] { fs::current_path(test_support::native_path(s / "none")); });
        if (!e || e->system_code() != ENOENT || e->path1().string() != s / "none")
            failed |= 16;
        return failed;
    });
    EXPECT_EQ(0, rc) << "bits: 1 new directory, 2 relative paths or initial_path, 4 error form, 8 "
                        "unchanged after a refusal, 16 throwing form";
}
