// Several threads at once: constructing paths through the default check,
// copying and throwing one exception's copies, failing operations whose
// error numbers belong to each thread, iterating directories, and changing
// trees of their own. Built to run under ThreadSanitizer.

#include "filesystem/compound_operations.hpp"
#include "filesystem/operations.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = ketra::filesystem;

namespace {

constexpr int thread_count = 8;
constexpr int rounds = 200;

// Runs body(i) on thread_count threads started together; returns the number
// of rounds in which a thread saw something wrong.
template <class Body> int on_threads(Body body) {
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < thread_count) {
            }
            for (int r = 0; r < rounds; ++r)
                if (!body(t, r))
                    ++wrong;
        });
    for (std::thread& th : threads)
        th.join();
    return wrong.load();
}

TEST(Threads, PathsThroughTheDefaultCheck) {
    EXPECT_EQ(on_threads([](int t, int r) {
                  const std::string text = "dir" + std::to_string(t) + "/file" + std::to_string(r);
                  const fs::path p(text); // the default check, read by every thread
                  fs::path q = p;
                  q /= fs::path("sub_name_long_enough");
                  bool refused = false;
                  try {
                      fs::path bad("a name with blanks");
                  } catch (const fs::filesystem_error& e) {
                      refused = e.who() == "ketra::filesystem::path";
                  }
                  return refused && p.string() == text && q.leaf() == "sub_name_long_enough" &&
                         q.branch_path().string() == text &&
                         fs::path::default_name_check() == &fs::portable_name;
              }),
              0);
    EXPECT_FALSE(fs::path::default_name_check_writable());
}

TEST(Threads, CopiesOfOneExceptionThrownEverywhere) {
    const fs::filesystem_error shared("ketra::filesystem::rename", fs::path("a"), fs::path("b"),
                                      EACCES);
    const std::string text = shared.what();
    EXPECT_EQ(on_threads([&](int, int) {
                  try {
                      fs::filesystem_error copy = shared; // shares the record
                      throw copy;
                  } catch (const fs::filesystem_error& e) {
                      return e.what() == shared.what() && text == e.what() &&
                             e.path2().string() == "b" && e.system_code() == EACCES;
                  }
              }),
              0);
}

// Each thread fails on a path of its own with a number of its own: the
// exception carries the thread's errno, not another thread's.
TEST(Threads, FailuresCarryTheirOwnThreadsErrorNumber) {
    test_support::scratch_dir scratch;
    test_support::write_file(scratch / "file");
    const std::string missing = scratch / "missing";
    const std::string below_file = scratch / "file/x";
    EXPECT_EQ(on_threads([&](int t, int) {
                  const bool odd = t % 2 != 0;
                  const fs::path p(odd ? missing : below_file, fs::native);
                  try {
                      fs::is_directory(p);
                  } catch (const fs::filesystem_error& e) {
                      return e.system_code() == (odd ? ENOENT : ENOTDIR) &&
                             e.path1().string() == p.string();
                  }
                  return false;
              }),
              0);
}

// Every thread lists a directory of its own and, with an iterator of its
// own, one directory that all of them share: each sees exactly its entries.
TEST(Threads, IteratingDirectoriesAtOnce) {
    test_support::scratch_dir scratch;
    const int entries = 20;
    test_support::make_dir(scratch / "shared");
    for (int e = 0; e < entries - 2; ++e)
        test_support::write_file(scratch / ("shared/s" + std::to_string(e)));
    // Names that begin like "." and "..", and are still entries.
    test_support::write_file(scratch / "shared/.s");
    test_support::write_file(scratch / "shared/..s");
    for (int t = 0; t < thread_count; ++t) {
        const std::string dir = scratch / ("own" + std::to_string(t));
        test_support::make_dir(dir);
        for (int e = 0; e <= t; ++e)
            test_support::write_file(dir + "/t" + std::to_string(t) + "_" + std::to_string(e));
    }
    const int fds = test_support::count_open_fds();
    EXPECT_EQ(on_threads([&](int t, int r) {
                  if (r >= 20) // enough rounds to overlap; each lists two directories
                      return true;
                  const std::string own = "own" + std::to_string(t);
                  std::set<std::string> seen_own, seen_shared;
                  for (fs::directory_iterator it(fs::path(scratch / own, fs::native)), end;
                       it != end; ++it)
                      seen_own.insert(it->leaf());
                  fs::directory_iterator it(fs::path(scratch / "shared", fs::native));
                  const fs::directory_iterator copy = it; // shares the position
                  for (const fs::directory_iterator end; it != end; ++it)
                      seen_shared.insert(it->leaf());
                  bool own_ok = static_cast<int>(seen_own.size()) == t + 1;
                  for (int e = 0; e <= t; ++e)
                      own_ok = own_ok && seen_own.count("t" + std::to_string(t) + "_" +
                                                        std::to_string(e)) == 1;
                  return own_ok && static_cast<int>(seen_shared.size()) == entries &&
                         seen_shared.count("..s") == 1 && copy != fs::directory_iterator();
              }),
              0);
    EXPECT_EQ(test_support::count_open_fds(), fds);
}

// Every thread builds, copies into and removes a tree of its own, over and
// over: the operations share nothing but the process.
TEST(Threads, ModifyingTreesOfTheirOwn) {
    test_support::scratch_dir scratch;
    const std::string content(40000, 'c'); // more than one copy block
    test_support::write_file(scratch / "source", content);
    const fs::path source(scratch / "source", fs::native);
    EXPECT_EQ(on_threads([&](int t, int r) {
                  if (r >= 10)
                      return true;
                  const fs::path top(scratch / ("t" + std::to_string(t)), fs::native);
                  fs::path leaf = top;
                  leaf /= fs::path("a/b", fs::native);
                  if (!fs::create_directories(leaf))
                      return false;
                  fs::path copy = leaf;
                  copy /= fs::path("copy", fs::native);
                  fs::copy_file(source, copy);
                  const bool same =
                      fs::file_size(copy) == static_cast<std::int64_t>(content.size());
                  return same && fs::remove_all(top) == 4 && !fs::exists(top);
              }),
              0);
}

} // namespace
