// The system-call sweep of remove_all over one level and two, and trees that
// other processes change while they are being removed. The tests these cases
// join live in syscall_sweep.cpp.

#include "fault_injection.hpp"
#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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

// The entries at p and below it (0 when nothing is there), by plain calls.
std::uintmax_t count_tree(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0)
        return 0;
    std::uintmax_t n = 1;
    if (!S_ISDIR(st.st_mode))
        return n;
    std::vector<std::string> names;
    if (DIR* d = ::opendir(p.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    for (const std::string& name : names)
        n += count_tree(p + "/" + name);
    return n;
}

// The same, counted in a thread of its own, whose calls the injector
// neither sees nor fails.
std::uintmax_t entries_at(const std::string& p) {
    std::uintmax_t n = 0;
    std::thread([&] { n = count_tree(p); }).join();
    return n;
}

// remove_all's error& form on top: its count when it answers; when it
// fails, the default answer "" as long as the count it gives is the number
// of entries gone from the disk.
std::string remove_all_err(const std::string& top, fs::error& err) try {
    const std::uintmax_t before = entries_at(top);
    const std::uintmax_t removed = fs::remove_all(P(top), err);
    if (!err)
        return std::to_string(removed);
    const std::uintmax_t gone = before - entries_at(top);
    return removed == gone
               ? std::string()
               : "counted " + std::to_string(removed) + " with " + std::to_string(gone) + " gone";
} catch (const std::bad_alloc&) { // the counting's own memory, or its thread's
    sweep::hold_no_memory(err);
    return std::string();
} catch (const std::system_error&) { // no thread to count in
    sweep::hold_no_memory(err);
    return std::string();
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
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return remove_all_err(root + "/file", err);
    };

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
             if (f.fn == "getrlimit") // the budget of descriptors is then the default
                 return expectation{answer("2"), as_success};
             if (f.fn == "openat" && f.rel == "dir") {
                 // Not opened as a directory without following links: dir is
                 // taken for something else, found to be a directory after all
                 // when it cannot be unlinked, and opened again.
                 if (is_errno(f.err, {ELOOP, ENOTDIR}))
                     return expectation{answer("2"), as_success};
                 if (f.err == ENOENT) // gone: nothing to remove
                     return expectation{answer("0")};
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
                 if (f.err == ENOENT) // taken for removed by another: dir still holds it
                     return expectation{thrown("remove", dir, ENOTEMPTY)};
                 return expectation{
                     thrown("remove", dir + "/x", f.err == EEXIST ? ENOTEMPTY : f.err)};
             }
             const auto only_x_removed = [](const snapshot& before, const snapshot& after,
                                            const snapshot&) {
                 snapshot s = before;
                 s.erase("/dir/x");
                 return after == s;
             };
             if (f.fn == "unlinkat" && f.rel == "dir") {
                 if (f.err == ENOENT) // taken for removed by another: not counted
                     return expectation{answer("1"), only_x_removed};
                 return expectation{thrown("remove", dir, f.err == EEXIST ? ENOTEMPTY : f.err),
                                    only_x_removed};
             }
             return std::nullopt;
         }});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return remove_all_err(root + "/dir", err);
    };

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
             if (f.fn == "getrlimit")
                 return expectation{answer("4"), as_success};
             // An entry reported missing is taken for removed by another and
             // not counted; the directory holding it then cannot be removed.
             if (f.err == ENOENT && (f.fn == "openat" || f.fn == "unlinkat")) {
                 if (f.rel == "dir")
                     return f.fn == "openat" ? expectation{answer("0")}
                                             : expectation{answer("3"), subset_of_before};
                 const std::string holder = f.rel == "y" ? dir + "/sub" : dir;
                 return expectation{thrown("remove", holder, ENOTEMPTY), subset_of_before};
             }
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

    v.back().call_err = [](const std::string& root, fs::error& err) {
        return remove_all_err(root + "/dir", err);
    };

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
// removal fail; an entry removed by someone else before its turn is left to
// them and not counted. What was removed stays removed.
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

    // Gone before its removal, before its opening, and a directory gone
    // before its own removal: the rest is removed and counted.
    test_support::scratch_dir::remove_tree(dir);
    const struct {
        const char* fn;
        const char* rel;
        std::string gone;
    } gone_first[] = {
        {"unlinkat", "x", dir + "/x"}, {"openat", "sub", dir + "/sub"}, {"unlinkat", "dir", dir}};
    for (const auto& g : gone_first) {
        SCOPED_TRACE(std::string(g.fn) + " " + g.rel);
        make_dir(dir);
        make_dir(dir + "/sub");
        sweep::file(dir + "/x", "x");
        EXPECT_EQ(meanwhile(
                      scratch.str(), g.fn, g.rel,
                      [&] { test_support::scratch_dir::remove_tree(g.gone); },
                      [&] { return std::to_string(fs::remove_all(P(dir))); }),
                  answer("2"));
        EXPECT_FALSE(test_support::lexists(dir));
        test_support::scratch_dir::remove_tree(dir);
    }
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

// Under a limit of 8 open files recursive removal keeps two directories
// open: removing root/dir/a/b/{c/f, z} climbs back from b to a, and from a
// to dir, through "..". When ".." cannot be opened the removal stops with
// that failure; when it leads to another directory (b was moved out of the
// tree), it stops too, and nothing outside the tree is touched: not the
// decoy root/b, which an unchecked "..", leading to root, would reach.
TEST(Races, RemoveAllClimbsBackOnlyIntoTheDirectoryItLeft) {
    test_support::scratch_dir scratch;
    const std::string root = scratch.str();
    const std::string dir = root + "/dir";
    const auto build = [&] {
        for (const char* d : {"/dir", "/dir/a", "/dir/a/b", "/dir/a/b/c", "/b"})
            test_support::scratch_dir::remove_tree(root + d);
        for (const char* d : {"/dir", "/dir/a", "/dir/a/b", "/dir/a/b/c", "/b"})
            make_dir(root + d);
        sweep::file(dir + "/a/b/c/f", "f");
        sweep::file(dir + "/a/b/z", "z");
        sweep::file(root + "/b/keep", "keep");
    };
    const auto remove = [&](fault::plan plan) {
        plan.open_files_limit = 8;
        const fault::armed armed(plan);
        return sweep::run([&] { return std::to_string(fs::remove_all(P(dir))); });
    };
    build();
    const snapshot before = sweep::take_snapshot(root);
    EXPECT_EQ(remove(fault::plan()), answer("6"));
    // The first climb: the open of "..", and the status of what it opened.
    long climb = 0, climb_status = 0;
    for (std::size_t i = 0; i < fault::calls().size() && climb_status == 0; ++i) {
        if (fault::calls()[i].fn == "openat" && fault::calls()[i].arg == ".." && climb == 0)
            climb = static_cast<long>(i) + 1;
        else if (climb > 0 && fault::calls()[i].fn == "fstat")
            climb_status = static_cast<long>(i) + 1;
    }
    ASSERT_GT(climb, 0);
    // b emptied, then the climb fails: what was removed stays removed.
    snapshot emptied = before;
    for (const char* gone : {"/dir/a/b/c/f", "/dir/a/b/c", "/dir/a/b/z"})
        emptied.erase(gone);

    // The open of "..", or the status of what it opened, fails.
    // (A sanitizer's runtime may make the status call itself, unseen.)
    for (const long failing_call : {climb, climb_status}) {
        if (failing_call == 0)
            continue;
        build();
        fault::plan failing;
        failing.fail_at = failing_call;
        failing.err = EIO;
        EXPECT_EQ(remove(failing), thrown("directory_iterator constructor", dir + "/a", EIO));
        EXPECT_EQ(fault::failed_calls(), 1);
        EXPECT_EQ(sweep::take_snapshot(root), emptied);
    }

    build();
    fault::plan moving;
    moving.before_call = [&](long n, const fault::call_record&) {
        if (n == climb)
            ::rename((dir + "/a/b").c_str(), (root + "/moved_b").c_str());
    };
    EXPECT_EQ(remove(moving), sweep::detected("remove_all", dir + "/a",
                                              "a directory below it was moved away during the "
                                              "removal",
                                              fs::library_detected_failure));
    snapshot moved = emptied;
    moved.erase("/dir/a/b");
    moved["/moved_b"] = before.at("/dir/a/b");
    EXPECT_EQ(sweep::take_snapshot(root), moved);
}

} // namespace
