// The system-call sweep of the status queries (exists, symbolic_link_exists,
// is_directory, file_size, last_write_time, equivalent), with the races of
// equivalent's two status reads. The tests these cases join live in
// syscall_sweep.cpp.

#include "fault_injection.hpp"
#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::answer;
using sweep::basic_tree;
using sweep::case_name;
using sweep::expectation;
using sweep::failure;
using sweep::is_errno;
using sweep::meanwhile;
using sweep::op_case;
using sweep::P;
using sweep::SyscallSweep;
using sweep::text;
using sweep::thrown;

namespace {

// A query whose one stat failure is thrown as it is; call_err is its error&
// form, answering failed when it fails.
op_case stat_query(const char* name, const char* rel, std::string (*call)(const fs::path&),
                   std::string (*call_err)(const fs::path&, fs::error&), const std::string& success,
                   const std::string& failed) {
    // The lambdas outlive this call, since the suite runs them later, so they capture by value.
    // For name and rel that copies only the pointer: both must be string literals or live as long
    // as the case.
    op_case c{name, basic_tree, [=](const std::string& root) { return call(P(root + "/" + rel)); },
              success,
              [=](const failure& f, const std::string& root) -> std::optional<expectation> {
                  // rel is compared by content, as f.rel is a std::string. For file_size, a stat
                  // of "file" passes, while an lstat of it or a stat of another entry gives
                  // nullopt, a call the query should not make.
                  if (f.fn != "stat" || f.rel != rel)
                      return std::nullopt;
                  // name is both the test's name and the operation expected in the exception, so
                  // it must be spelled as the operation reports itself.
                  return expectation{thrown(name, root + "/" + rel, f.err)};
              }};
    // Setting call_err is what makes forms() return the second form as well; it has to repeat
    // call's path for both to meet the same expectation.
    c.call_err = [=](const std::string& root, fs::error& err) {
        return call_err(P(root + "/" + rel), err);
    };
    c.failed_answer = failed;
    return c;
}

std::vector<op_case> status_query_cases() {
    std::vector<op_case> v;

    // A failing stat is an answer here, not an exception: ENOENT gives "false", while EACCES gives
    // "true", because the entry may well be there.
    v.push_back({"exists", basic_tree,
                 [](const std::string& root) { return text(fs::exists(P(root + "/file"))); },
                 "true",
                 [](const failure& f, const std::string&) -> std::optional<expectation> {
                     if (f.fn != "stat" || f.rel != "file")
                         return std::nullopt;
                     // Only these two numbers say the entry is not there.
                     return expectation{answer(text(!is_errno(f.err, {ENOENT, ENOTDIR})))};
                 }});
    // v.back() is the case just pushed, so this has to stay directly after its push_back.
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return text(fs::exists(P(root + "/file"), err));
    };

    v.push_back(
        {"symbolic_link_exists", basic_tree,
         [](const std::string& root) { return text(fs::symbolic_link_exists(P(root + "/link"))); },
         "true",
         [](const failure& f, const std::string&) -> std::optional<expectation> {
             // The query must look at the link itself, so a stat, which follows it, is not
             // accepted.
             if (f.fn != "lstat" || f.rel != "link")
                 return std::nullopt;
             // Unlike exists, the error number plays no part: EACCES answers "false" just as
             // ENOENT does.
             return expectation{answer("false")};
         }});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return text(fs::symbolic_link_exists(P(root + "/link"), err));
    };

    // These lambdas capture nothing, which lets them convert to the plain function pointers
    // stat_query takes.
    v.push_back(stat_query(
        "is_directory", "dir", [](const fs::path& p) { return text(fs::is_directory(p)); },
        [](const fs::path& p, fs::error& err) { return text(fs::is_directory(p, err)); }, "true",
        "false"));
    v.push_back(stat_query(
        "file_size", "file", [](const fs::path& p) { return std::to_string(fs::file_size(p)); },
        [](const fs::path& p, fs::error& err) { return std::to_string(fs::file_size(p, err)); },
        "5", "0"));
    // The clean answer holds only if the setup leaves fixture_time on the file as its modification
    // time.
    v.push_back(stat_query(
        "last_write_time", "file",
        [](const fs::path& p) { return std::to_string(fs::last_write_time(p)); },
        [](const fs::path& p, fs::error& err) {
            return std::to_string(fs::last_write_time(p, err));
        },
        std::to_string(sweep::fixture_time), "0"));

    // One of the two records missing answers false; the both-failing case
    // has a test of its own in syscall_sweep.cpp.
    v.push_back({"equivalent", basic_tree,
                 [](const std::string& root) {
                     return text(fs::equivalent(P(root + "/file"), P(root + "/link")));
                 },
                 "true",
                 [](const failure& f, const std::string&) -> std::optional<expectation> {
                     // Each name is read by its own stat, so the sweep can fail either one while
                     // the other still succeeds.
                     if (f.fn != "stat" || (f.rel != "file" && f.rel != "link"))
                         return std::nullopt;
                     return expectation{answer("false")};
                 }});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return text(fs::equivalent(P(root + "/file"), P(root + "/link"), err));
    };
    v.back().failed_answer = "false";

    // The capacity differs between machines, so only its being above zero is compared. With no
    // call_err, this case runs in the throwing form alone.
    v.push_back(
        {"space", basic_tree,
         [](const std::string& root) { return text(fs::space(P(root + "/dir")).capacity > 0); },
         "true",
         [](const failure& f, const std::string& root) -> std::optional<expectation> {
             if (f.fn != "statvfs")
                 return std::nullopt;
             return expectation{thrown("space", root + "/dir", f.err)};
         }});

    return v;
}

// gtest needs the names case_name returns to be distinct within this list and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(StatusQueries, SyscallSweep, ::testing::ValuesIn(status_query_cases()),
                         case_name);

// The two status records of equivalent are read at two moments: a change of
// the file between them makes its two names unequal.
TEST(Races, EquivalentSeesAChangeBetweenItsTwoReads) {
    // The first change alters the size, from 5 bytes to 14; the second keeps the size and moves
    // only the modification time, by one second.
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> changes = {
        {"grows", [](const std::string& f) { test_support::write_file(f, "longer content"); }},
        {"is touched",
         [](const std::string& f) {
             const struct utimbuf t = {sweep::fixture_time, sweep::fixture_time + 1};
             ::utime(f.c_str(), &t);
         }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(std::string("the file ") + change.first);
        // A new tree for each change keeps the first one from showing in the second round.
        test_support::scratch_dir scratch;
        basic_tree(scratch.str());
        // Both names share one inode, so only a change between the reads can make their records
        // differ.
        ASSERT_EQ(::link((scratch / "file").c_str(), (scratch / "hard").c_str()), 0);
        const fs::path a = P(scratch / "file");
        const fs::path b = P(scratch / "hard");
        // The unarmed call shows the names equal at first, so the "false" below comes from the
        // change alone.
        EXPECT_TRUE(fs::equivalent(a, b));
        // The change runs just before the stat of "hard", when "file" has already been read. This
        // relies on equivalent reading its first argument first: in the other order both reads
        // would follow the change and agree.
        EXPECT_EQ(meanwhile(
                      scratch.str(), "stat", "hard", [&] { change.second(scratch / "file"); },
                      [&] { return text(fs::equivalent(a, b)); }),
                  answer("false"));
    }
}

TEST(Races, EquivalentOfEntriesOnTwoFileSystems) {
    // st is only a place for the result; the call just tells whether /proc is there.
    struct stat st;
    if (::stat("/proc", &st) != 0)
        GTEST_SKIP() << "no /proc";
    test_support::scratch_dir scratch;
    basic_tree(scratch.str());
    EXPECT_FALSE(fs::equivalent(P(scratch / "file"), P("/proc")));
}

} // namespace
