// The system-call sweep of remove_all over one level and two, and trees that
// other processes change while they are being removed. The tests these cases
// join live in syscall_sweep.cpp.

#include "fault_injection.hpp"
#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::answer;
using sweep::as_success;
using sweep::basic_tree;
using sweep::case_name;
using sweep::expectation;
using sweep::failure;
using sweep::is_errno;
using sweep::is_read;
using sweep::listing;
using sweep::meanwhile;
using sweep::name_after;
using sweep::op_case;
using sweep::outcome;
using sweep::P;
using sweep::snapshot;
using sweep::subset_of_before;
using sweep::SyscallSweep;
using sweep::thrown;
using test_support::make_dir;

namespace {

// The paths that the failure of each read names while a depth-first walk
// lists dir and every directory below it, in the order of the reads: every
// directory is listed to its end, each subdirectory completely in the middle
// of its parent's listing, as soon as the parent's listing yields it.
void walk_reads(const std::string& dir, std::vector<std::string>& reads) {
    std::string held = "dummy";
    for (const std::string& name : listing(dir)) {
        reads.push_back(dir + "/" + held);
        if (name == "." || name == "..")
            continue;
        held = name;
        struct stat st;
        if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            walk_reads(dir + "/" + name, reads);
    }
    reads.push_back(dir + "/" + held); // the read that finds the end
}

// The one look at the top path that starts a recursive removal of dir:
// reported missing, nothing is there to remove.
std::optional<expectation> removal_start(const failure& f, const std::string& dir) {
    if (is_errno(f.err, {ENOENT, ENOTDIR}))
        return expectation{answer("0")};
    return expectation{thrown("is_directory", dir, f.err)};
}

std::vector<op_case> remove_all_cases() {
    std::vector<op_case> v;

    // A file at the top: the look, then its removal here, which finds out
    // itself whether the file is still there. A file that has become a
    // directory meanwhile (EISDIR) goes to the tree remover, which finds it
    // to be a file after all.
    v.push_back(
        {"remove_all_file", basic_tree,
         [](const std::string& root) { return std::to_string(fs::remove_all(P(root + "/file"))); },
         "1",
         [](const failure& f, const std::string& root) -> std::optional<expectation> {
             const std::string file = root + "/file";
             if (f.fn == "lstat" && f.rel == "file")
                 return removal_start(f, file);
             if (f.fn == "unlink" && f.rel == "file") {
                 if (is_errno(f.err, {ENOENT, ENOTDIR}))
                     return expectation{answer("0")};
                 if (f.err == EISDIR)
                     return expectation{answer("1"), as_success};
                 return expectation{thrown("remove", file, f.err)};
             }
             return std::nullopt;
         }});

    // dir holds x: x is removed first, then dir. What was removed before a
    // failure stays removed.
    v.push_back(
        {"remove_all", basic_tree,
         [](const std::string& root) { return std::to_string(fs::remove_all(P(root + "/dir"))); },
         "2",
         [](const failure& f, const std::string& root) -> std::optional<expectation> {
             const std::string dir = root + "/dir";
             if (f.fn == "lstat" && f.rel == "dir")
                 return removal_start(f, dir);
             if (f.fn == "openat" && f.rel == "dir") {
                 // Not opened as a directory without following links: dir is
                 // taken for something else, found to be a directory after all
                 // when it cannot be unlinked, and opened again.
                 if (is_errno(f.err, {ELOOP, ENOTDIR}))
                     return expectation{answer("2"), as_success};
                 return expectation{thrown("directory_iterator constructor", dir, f.err)};
             }
             if (f.fn == "fdopendir")
                 return expectation{thrown("directory_iterator constructor", dir, f.err)};
             if (is_read(f.fn))
                 return expectation{thrown("directory_iterator::operator++",
                                           dir + "/" + name_after(dir, f.nth - 1), f.err),
                                    subset_of_before};
             if (f.fn == "sysconf" || f.fn == "closedir")
                 return expectation{answer("2"), as_success};
             if (f.fn == "unlinkat" && f.rel == "x") {
                 if (f.err == EISDIR) // taken for a directory, found not to be one
                     return expectation{answer("2"), as_success};
                 return expectation{
                     thrown("remove", dir + "/x", f.err == EEXIST ? ENOTEMPTY : f.err)};
             }
             if (f.fn == "unlinkat" && f.rel == "dir")
                 return expectation{
                     thrown("remove", dir, f.err == EEXIST ? ENOTEMPTY : f.err),
                     [](const snapshot& before, const snapshot& after, const snapshot&) {
                         snapshot s = before;
                         s.erase("/dir/x");
                         return after == s;
                     }};
             return std::nullopt;
         }});

    // Two levels: dir holds x and sub, sub holds y. Entries are named by
    // their full paths in every report.
    v.push_back(
        {"remove_all_tree",
         [](const std::string& root) {
             basic_tree(root);
             make_dir(root + "/dir/sub");
             sweep::file(root + "/dir/sub/y", "y");
         },
         [](const std::string& root) { return std::to_string(fs::remove_all(P(root + "/dir"))); },
         "4",
         [](const failure& f, const std::string& root) -> std::optional<expectation> {
             const std::string dir = root + "/dir";
             const std::map<std::string, std::string> full = {
                 {"dir", dir}, {"x", dir + "/x"}, {"sub", dir + "/sub"}, {"y", dir + "/sub/y"}};
             const auto named = full.find(f.rel);
             if (f.fn == "lstat" && f.rel == "dir")
                 return removal_start(f, dir);
             if (f.fn == "openat" && named != full.end()) {
                 if (is_errno(f.err, {ELOOP, ENOTDIR}))
                     return expectation{answer("4"), as_success};
                 return expectation{thrown("directory_iterator constructor", named->second, f.err),
                                    subset_of_before};
             }
             if (f.fn == "fdopendir")
                 return expectation{thrown("directory_iterator constructor",
                                           f.nth == 1 ? dir : dir + "/sub", f.err),
                                    subset_of_before};
             if (is_read(f.fn)) {
                 std::vector<std::string> reads;
                 walk_reads(dir, reads);
                 if (f.nth > static_cast<int>(reads.size()))
                     return std::nullopt;
                 return expectation{
                     thrown("directory_iterator::operator++", reads[f.nth - 1], f.err),
                     subset_of_before};
             }
             if (f.fn == "sysconf" || f.fn == "closedir")
                 return expectation{answer("4"), as_success};
             if (f.fn == "unlinkat" && named != full.end()) {
                 const bool directory = f.rel == "dir" || f.rel == "sub";
                 if (f.err == EISDIR && !directory)
                     return expectation{answer("4"), as_success};
                 return expectation{
                     thrown("remove", named->second, f.err == EEXIST ? ENOTEMPTY : f.err),
                     subset_of_before};
             }
             return std::nullopt;
         }});

    // The same where directory reads leave every entry's type unknown, so
    // that each entry is tried as a directory first.
    v.push_back(v.back());
    v.back().name = "remove_all_tree_unknown_types";
    v.back().unknown_types = true;
    // And where every read is a plain readdir.
    v.push_back(v.back());
    v.back().name = "remove_all_tree_plain_readdir";
    v.back().unknown_types = false;
    v.back().plain_readdir = true;

    return v;
}

INSTANTIATE_TEST_SUITE_P(RemoveAll, SyscallSweep, ::testing::ValuesIn(remove_all_cases()),
                         case_name);

// An entry added to a directory being removed makes the directory's own
// removal fail; an entry removed by someone else before its turn is
// reported as missing. What was removed stays removed.
TEST(Races, RemoveAllWhileOthersChangeTheTree) {
    test_support::scratch_dir scratch;
    basic_tree(scratch.str());
    const std::string dir = scratch / "dir";
    EXPECT_EQ(meanwhile(
                  scratch.str(), "unlinkat", "dir",
                  [&] { test_support::write_file(dir + "/late"); },
                  [&] { return std::to_string(fs::remove_all(P(dir))); }),
              thrown("remove", dir, ENOTEMPTY));
    EXPECT_FALSE(test_support::lexists(dir + "/x"));
    EXPECT_TRUE(test_support::lexists(dir + "/late"));

    sweep::file(dir + "/x", "x");
    EXPECT_EQ(meanwhile(
                  scratch.str(), "unlinkat", "x", [&] { ::unlink((dir + "/x").c_str()); },
                  [&] { return std::to_string(fs::remove_all(P(dir))); }),
              thrown("is_directory", dir + "/x", ENOENT));
}

// A top path other than a directory that another process removes, just
// before remove_all's first look at it or just before its removal, was not
// there to remove: 0, not a failure.
TEST(Races, RemoveAllOfATopRemovedMeanwhile) {
    test_support::scratch_dir scratch;
    for (const char* call : {"lstat", "unlink"})
        for (const bool link : {false, true}) {
            SCOPED_TRACE(std::string(call) + (link ? ", a link" : ", a file"));
            const std::string top = scratch / "top";
            if (link)
                test_support::make_symlink("nowhere", top);
            else
                test_support::write_file(top);
            EXPECT_EQ(meanwhile(
                          scratch.str(), call, "top", [&] { ASSERT_EQ(0, ::unlink(top.c_str())); },
                          [&] { return std::to_string(fs::remove_all(P(top))); }),
                      answer("0"));
            EXPECT_FALSE(test_support::lexists(top));
        }
}

// An entry that keeps turning from a file into a directory and back while
// it is being removed is given up after a few attempts, with its last
// failure; no descriptor is left open.
TEST(Races, RemoveAllGivesUpOnAnEntryThatKeepsChangingItsType) {
    test_support::scratch_dir scratch;
    make_dir(scratch / "dir");
    const std::string e = scratch / "dir/e";
    sweep::file(e, "");
    const auto make_file = [&] {
        ::rmdir(e.c_str());
        test_support::write_file(e);
    };
    const auto make_directory = [&] {
        ::unlink(e.c_str());
        ::mkdir(e.c_str(), 0755);
    };
    const int fds = test_support::count_open_fds();
    fault::plan plan;
    int unlinks = 0;
    plan.before_call = [&](long, const fault::call_record& c) {
        if (c.arg != "e")
            return;
        if (c.fn == "openat")
            make_file();
        if (c.fn == "unlinkat") {
            ++unlinks;
            make_directory();
        }
    };
    outcome got;
    {
        const fault::armed armed(plan);
        got = sweep::run([&] { return std::to_string(fs::remove_all(P(scratch / "dir"))); });
    }
    EXPECT_EQ(got, thrown("remove", e, EISDIR));
    EXPECT_GT(unlinks, 1);
    EXPECT_LT(unlinks, 10);
    EXPECT_EQ(test_support::count_open_fds(), fds);
}

} // namespace
