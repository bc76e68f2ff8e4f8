// The process-wide default check: replaceable once, and only before its
// first use. Each sequence runs in a forked child, so that no sequence sees
// the state another one left; this process itself never touches the policy.

#include "filesystem/compound_operations.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace fs = ketra::filesystem;

namespace {

// Reports a failed step of a child's sequence on stderr; the child's exit
// status is the number of failed steps.
class steps {
public:
    // Only counts a failed step and returns, so the rest of the sequence still runs and one child
    // can report several broken steps.
    void expect(bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "step failed: %s\n", what);
            ++m_failed;
        }
    }
    // Runs f and expects it to throw filesystem_error with this who() and what().
    template <class F>
    void expect_throw(F f, const std::string& who, const std::string& what, const char* step) {
        // A call that returns normally counts one failure through the expect(false) after it. A
        // filesystem_error with wrong contents counts one for each of the four values that
        // differs, all printed under the same step text. An exception of another type is not
        // caught here and leaves the sequence.
        try {
            f();
            expect(false, step);
        } catch (const fs::filesystem_error& e) {
            expect(e.who() == who, step);
            expect(std::string(e.what()) == what, step);
            expect(e.category_code() == fs::library_detected_failure, step);
            expect(e.system_code() == 0, step);
        }
    }
    int result() const { return m_failed; }

private:
    int m_failed = 0;
};

// Must stay defined above already_set, which is built from it: namespace-scope objects of one
// source file are initialized in the order of their definitions.
const std::string dnc_who = "ketra::filesystem::default_name_check";
const std::string already_set = dnc_who + ": default name check already set";

// Takes a plain function pointer, so only lambdas without captures can be passed as sequences. The
// fork copies the parent's state, so the writable check on entry fails if anything in this process
// locked the policy before the test ran.
int in_child(void (*sequence)(steps&)) {
    return test_support::run_in_child([sequence] {
        steps s;
        s.expect(fs::path::default_name_check_writable(), "writable at start");
        sequence(s);
        return s.result();
    });
}

TEST(DefaultCheckPolicy, GetterLocksAndLateSetterThrows) {
    EXPECT_EQ(in_child([](steps& s) {
                  // The getter call in this step is itself what locks the default, so the writable
                  // check has to come after it.
                  s.expect(fs::path::default_name_check() == &fs::portable_name,
                           "initial default is portable_name");
                  s.expect(!fs::path::default_name_check_writable(), "locked after the getter");
                  s.expect_throw([] { fs::path::default_name_check(&fs::no_check); }, dnc_who,
                                 already_set, "setter after getter throws");
                  s.expect(fs::path::default_name_check() == &fs::portable_name,
                           "default unchanged by the refused setter");
              }),
              0);
}

TEST(DefaultCheckPolicy, SetterWorksOnceAndTheNewDefaultApplies) {
    EXPECT_EQ(in_child([](steps& s) {
                  // No getter runs before this, so the lock seen next comes from the setter alone.
                  fs::path::default_name_check(&fs::portable_file_name);
                  s.expect(!fs::path::default_name_check_writable(), "locked after the setter");
                  s.expect_throw([] { fs::path::default_name_check(&fs::portable_name); }, dnc_who,
                                 already_set, "second setter throws");
                  s.expect(fs::path::default_name_check() == &fs::portable_file_name,
                           "default is the first replacement");
                  s.expect_throw([] { fs::path p("abc.text"); }, "ketra::filesystem::path",
                                 "ketra::filesystem::path: invalid name \"abc.text\" in path: "
                                 "\"abc.text\"",
                                 "the new default refuses abc.text");
                  s.expect(fs::path(std::string("abc.txt")).string() == "abc.txt",
                           "the new default accepts abc.txt");
              }),
              0);
}

TEST(DefaultCheckPolicy, ConstructionsWithACheckerDoNotLock) {
    EXPECT_EQ(in_child([](steps& s) {
                  // A non-empty source, an empty std::string, an empty C string and an append:
                  // each construction passes its own checker, so none needs the default.
                  fs::path a("x", &fs::no_check);
                  fs::path b(std::string(), &fs::portable_name);
                  fs::path c("", &fs::native);
                  a /= fs::path("y", &fs::no_check);
                  s.expect(fs::path::default_name_check_writable(), "still writable");
                  // This call would throw if a construction above had locked the default. The path
                  // built after it passes no checker, so it shows the replacement in use.
                  fs::path::default_name_check(&fs::native);
                  s.expect(fs::path("a b").string() == "a b", "native default accepts 'a b'");
              }),
              0);
}

// The default-check constructors fetch the default even for an empty source,
// and so do the library's own constructions through them.
TEST(DefaultCheckPolicy, EveryDefaultConstructionLocks) {
    // The last two entries build their path with an explicit no_check, which does not lock, so the
    // lock can come only from root_path() or change_extension().
    void (*const lockers[])() = {
        [] { fs::path p(""); },
        [] { fs::path p{std::string()}; },
        [] { fs::path p("a"); },
        [] { fs::path("a", &fs::no_check).root_path(); },
        [] { fs::change_extension(fs::path("a", &fs::no_check), ".b"); },
    };
    for (auto locker : lockers) {
        // Each locker gets its own child, since a lock left by the first would hide that a later
        // one takes none. run_in_child is called directly because this lambda captures locker,
        // which in_child's function pointer cannot accept.
        EXPECT_EQ(test_support::run_in_child([locker] {
                      steps s;
                      locker();
                      s.expect(!fs::path::default_name_check_writable(), "locked");
                      s.expect_throw([] { fs::path::default_name_check(&fs::native); }, dnc_who,
                                     already_set, "setter throws");
                      return s.result();
                  }),
                  0);
    }
}

TEST(DefaultCheckPolicy, NullCheckerIsRefusedAndChangesNothing) {
    EXPECT_EQ(in_child([](steps& s) {
                  s.expect_throw([] { fs::path::default_name_check(nullptr); }, dnc_who,
                                 dnc_who + ": null name check", "null refused while writable");
                  // A refused null must not use up the single replacement: the windows_name setter
                  // below still has to succeed.
                  s.expect(fs::path::default_name_check_writable(), "still writable");
                  fs::path::default_name_check(&fs::windows_name);
                  // The null check wins over the lock check: the policy is locked by now, yet the
                  // message is still the null one, not already_set.
                  s.expect_throw([] { fs::path::default_name_check(nullptr); }, dnc_who,
                                 dnc_who + ": null name check", "null refused while locked");
                  s.expect(fs::path::default_name_check() == &fs::windows_name,
                           "default unchanged");
              }),
              0);
}

// Threads constructing paths read and lock the default while another thread
// asks for it; run under ThreadSanitizer this shows any data race.
TEST(DefaultCheckPolicy, ConcurrentConstructions) {
    EXPECT_EQ(in_child([](steps& s) {
                  std::vector<std::thread> threads;
                  // One slot per thread: each thread writes only its own, and the slots are read
                  // after the joins, so the results add no race of their own.
                  bool ok[4] = {};
                  for (bool& result : ok)
                      threads.emplace_back([&result] {
                          bool all = true;
                          for (int i = 0; i < 2000; ++i)
                              all = all && fs::path("a/b").string() == "a/b";
                          result = all;
                      });
                  int writable_reads = 0; // any count is right; only the reads matter
                  for (int i = 0; i < 2000; ++i)
                      writable_reads += fs::path::default_name_check_writable();
                  for (std::thread& t : threads)
                      t.join();
                  for (bool result : ok)
                      s.expect(result, "every construction stored its text");
                  s.expect(!fs::path::default_name_check_writable(), "locked afterwards");
                  static_cast<void>(writable_reads);
              }),
              0);
}

} // namespace
