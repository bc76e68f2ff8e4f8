// The system-call sweep of the modifying operations (create_directory,
// remove, rename, setting last_write_time, copy_file), the races of rename
// and of copy_file's source, and copy_file's ways of moving the bytes. The
// tests these cases join live in syscall_sweep.cpp.

#include "fault_injection.hpp"
#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::answer;
using sweep::as_success;
using sweep::basic_tree;
using sweep::case_name;
using sweep::count_calls;
using sweep::detected;
using sweep::expectation;
using sweep::failure;
using sweep::holds;
using sweep::is_errno;
using sweep::is_transfer;
using sweep::kernel_declines;
using sweep::meanwhile;
using sweep::op_case;
using sweep::outcome;
using sweep::P;
using sweep::partial_copy;
using sweep::snapshot;
using sweep::source_mode;
using sweep::state_check;
using sweep::SyscallSweep;
using sweep::text;
using sweep::thrown;

using test_support::pattern;

namespace {

bool is_removal(const std::string& fn) {
    return fn == "remove" || fn == "unlink" || fn == "rmdir" || fn == "unlinkat";
}

// After a copy of sparse_tree's root/file: the target holds all of it.
bool whole_sparse_copy(const snapshot& before, const snapshot& after, const snapshot&) {
    return holds(before, after, "/copy", source_mode(before), sweep::sparse_content());
}

// After a failed copy: the target holds a prefix of the source.
bool copy_is_a_prefix(const snapshot& before, const snapshot& after, const snapshot&) {
    return sweep::holds_a_prefix(before, after, "/copy");
}

std::vector<op_case> modifying_operation_cases() {
    std::vector<op_case> v;

    // A new directory: a refused mkdir creates nothing. A faked EEXIST makes
    // the operation look at the (missing) entry, whose stat then fails.
    v.push_back(
        {"create_directory", basic_tree,
         [](const std::string& root) { return text(fs::create_directory(P(root + "/new"))); },
         "true",
         [](const failure& f, const std::string& root) -> std::optional<expectation> {
             const std::string p = root + "/new";
             if (f.fn == "mkdir" && f.rel == "new")
                 return expectation{f.err == EEXIST ? thrown("is_directory", p, ENOENT)
                                                    : thrown("create_directory", p, f.err)};
             return std::nullopt;
         }});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return text(fs::create_directory(P(root + "/new"), err));
    };
    v.back().failed_answer = "false";

    // Onto an existing file: mkdir reports EEXIST, the type test finds a file.
    v.push_back(
        {"create_directory_on_file", basic_tree,
         [](const std::string& root) { return text(fs::create_directory(P(root + "/file"))); },
         "", // never succeeds: checked through the failure table
         [](const failure& f, const std::string& root) -> std::optional<expectation> {
             const std::string p = root + "/file";
             if (f.fn == "mkdir" && f.rel == "file")
                 return expectation{f.err == EEXIST ? detected("create_directory", p,
                                                               "path exists and is not a directory",
                                                               fs::not_a_directory)
                                                    : thrown("create_directory", p, f.err)};
             if (f.fn == "stat" && f.rel == "file")
                 return expectation{thrown("is_directory", p, f.err)};
             return std::nullopt;
         }});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return text(fs::create_directory(P(root + "/file"), err));
    };
    v.back().failed_answer = "false";

    // A file, and a dangling link: one removal, which finds out itself
    // whether anything is there. Reported missing, it answers false.
    const auto removal_failure = [](const char* rel) {
        return [rel](const failure& f, const std::string& root) -> std::optional<expectation> {
            if (!is_removal(f.fn) || f.rel != rel)
                return std::nullopt;
            if (is_errno(f.err, {ENOENT, ENOTDIR}))
                return expectation{answer("false")};
            return expectation{
                thrown("remove", root + "/" + rel, f.err == EEXIST ? ENOTEMPTY : f.err)};
        };
    };
    v.push_back({"remove", basic_tree,
                 [](const std::string& root) { return text(fs::remove(P(root + "/file"))); },
                 "true", removal_failure("file")});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return text(fs::remove(P(root + "/file"), err));
    };
    v.back().failed_answer = "false";
    v.push_back({"remove_dangling_link",
                 [](const std::string& root) {
                     basic_tree(root);
                     test_support::make_symlink("nowhere", root + "/dangling");
                 },
                 [](const std::string& root) { return text(fs::remove(P(root + "/dangling"))); },
                 "true", removal_failure("dangling")});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return text(fs::remove(P(root + "/dangling"), err));
    };
    v.back().failed_answer = "false";

    // Every rename case moves root/file to root/moved.
    const auto rename_file = [](const std::string& root) {
        fs::rename(P(root + "/file"), P(root + "/moved"));
        return std::string("done");
    };
    const auto rename_file_err = [](const std::string& root, fs::error& err) {
        fs::rename(P(root + "/file"), P(root + "/moved"), err);
        return std::string(err ? "" : "done");
    };

    // The no-replace rename decides, with its own error number. Where the
    // kernel lacks the flag (always, in the second case), the target's
    // status is read first: a target that is missing goes on to a plain
    // rename, a status that cannot be read for another reason is reported
    // with its own number.
    for (const bool flag : {true, false}) {
        v.push_back({flag ? "rename" : "rename_without_no_replace", basic_tree, rename_file, "done",
                     [](const failure& f, const std::string& root) -> std::optional<expectation> {
                         const std::string from = root + "/file";
                         const std::string to = root + "/moved";
                         const expectation done{answer("done"), as_success};
                         if (f.fn == "stat" && f.rel == "moved")
                             return is_errno(f.err, {ENOENT, ENOTDIR})
                                        ? done
                                        : expectation{thrown("rename", from, to, f.err)};
                         if (f.fn == "renameat2" && f.rel == "file" &&
                             is_errno(f.err, {EINVAL, ENOSYS})) // no such flag: plain rename
                             return done;
                         if ((f.fn == "rename" || f.fn == "renameat" || f.fn == "renameat2") &&
                             f.rel == "file")
                             return expectation{thrown("rename", from, to, f.err)};
                         return std::nullopt;
                     }});
        v.back().call_err = rename_file_err;
        if (!flag) {
            v.back().always_fail = "renameat2";
            v.back().always_err = EINVAL;
        }
    }

    // Onto a dangling link: the no-replace rename finds it, the two entries
    // are exchanged, and the link that came back to the source's name is
    // removed. A failure before the exchange changes nothing; after it, the
    // entries are exchanged back.
    v.push_back({"rename_onto_dangling_link",
                 [](const std::string& root) {
                     basic_tree(root);
                     test_support::make_symlink("nowhere", root + "/moved");
                 },
                 rename_file, "done",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     const std::string from = root + "/file";
                     const std::string to = root + "/moved";
                     const expectation done{answer("done"), as_success};
                     const bool gone = is_errno(f.err, {ENOENT, ENOTDIR});
                     if (f.fn == "stat" && f.rel == "moved") {
                         // The existence test after the no-replace rename:
                         // only a missing entry goes on.
                         if (gone)
                             return done;
                         return expectation{thrown("rename", from, to, EEXIST)};
                     }
                     if (f.fn == "renameat2" && f.rel == "file") {
                         // No such flag here: the plain rename replaces the link.
                         if (is_errno(f.err, {EINVAL, ENOSYS}))
                             return done;
                         // The first call is refused with EEXIST anyway.
                         if (f.nth == 1 && f.err == EEXIST)
                             return done;
                         return expectation{thrown("rename", from, to, f.err)};
                     }
                     if (f.fn == "lstat" && f.rel == "moved") // not known to be a link
                         return expectation{thrown("rename", from, to, EEXIST)};
                     if (f.fn == "lstat" && f.rel == "file") // what came back is unknown
                         return expectation{thrown("rename", from, to, EEXIST)};
                     if (is_removal(f.fn) && f.rel == "file")
                         return expectation{thrown("rename", from, to, f.err)};
                     return std::nullopt;
                 }});
    v.back().call_err = rename_file_err;

    v.push_back({"last_write_time_set", basic_tree,
                 [](const std::string& root) {
                     fs::last_write_time(P(root + "/file"), sweep::fixture_time + 1000);
                     return std::string("done");
                 },
                 "done",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if (f.rel != "file" || (f.fn != "stat" && f.fn.compare(0, 4, "utim") != 0))
                         return std::nullopt;
                     return expectation{thrown("last_write_time", root + "/file", f.err)};
                 }});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        fs::last_write_time(P(root + "/file"), sweep::fixture_time + 1000, err);
        return std::string(err ? "" : "done");
    };

    // Every copy_file case copies root/file to root/copy.
    const auto copy_file_err = [](const std::string& root, fs::error& err) {
        fs::copy_file(P(root + "/file"), P(root + "/copy"), err);
        return std::string(err ? "" : "done");
    };

    // copy_file with transfers of one byte per call. The kernel copies in
    // five calls and a sixth that moves nothing; where it declines (always,
    // in the second case), one read of the five bytes, five writes and the
    // read of the end. A failed transfer leaves the bytes moved so far in the
    // target; a failure before the target is opened leaves no target; where
    // the kernel declines, at any point, reading and writing go on from
    // there.
    for (const bool kernel : {true, false}) {
        v.push_back({kernel ? "copy_file" : "copy_file_read_write", basic_tree,
                     [](const std::string& root) {
                         fs::copy_file(P(root + "/file"), P(root + "/copy"));
                         return std::string("done");
                     },
                     "done",
                     [](const failure& f, const std::string& root) -> std::optional<expectation> {
                         expectation e{thrown("copy_file", root + "/file", root + "/copy", f.err)};
                         // Up to the target's creation: the source's status, its
                         // opening, the status of the opened source and the
                         // switch back to blocking reads. Nothing is created.
                         if ((f.fn == "stat" || f.fn == "open") && f.rel == "file")
                             return e;
                         if (f.fn == "fstat" || f.fn == "fcntl")
                             return e;
                         if (f.fn == "open" && f.rel == "copy")
                             return e;
                         std::size_t bytes;
                         // An interrupted transfer that moved nothing is made again.
                         if (is_transfer(f.fn) && f.err == EINTR)
                             return expectation{answer("done"), partial_copy(5)};
                         if (f.fn == "copy_file_range" && kernel_declines(f.err))
                             return expectation{answer("done"), partial_copy(5)};
                         if (f.fn == "copy_file_range")
                             bytes = static_cast<std::size_t>(f.nth) - 1;
                         else if (f.fn == "read")
                             bytes = f.nth == 1 ? 0 : 5;
                         else if (f.fn == "write")
                             bytes = static_cast<std::size_t>(f.nth) - 1;
                         else if (f.fn == "close")
                             bytes = 5;
                         else
                             return std::nullopt;
                         e.state = partial_copy(bytes);
                         return e;
                     },
                     true, partial_copy(5)});
        v.back().call_err = copy_file_err;
        if (!kernel) {
            v.back().always_fail = "copy_file_range";
            v.back().always_err = EXDEV;
        }
    }

    // One call, which refuses every kind of entry but a regular file itself.
    v.push_back({"resize_file", basic_tree,
                 [](const std::string& root) {
                     fs::resize_file(P(root + "/link"), 2);
                     return std::string("done");
                 },
                 "done",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if (f.fn != "truncate")
                         return std::nullopt;
                     return expectation{thrown("resize_file", root + "/link", f.err)};
                 },
                 false,
                 [](const snapshot&, const snapshot& after, const snapshot&) {
                     const std::string& d = after.at("/file"); // "file MODE SIZE MTIME CONTENT"
                     return d.find(" 2 ") != std::string::npos &&
                            d.compare(d.size() - 3, 3, " he") == 0;
                 }});

    // copy_file of a file with holes, extent by extent: every failure after
    // the target's creation leaves a prefix of the source there; where the
    // file system cannot tell where the data lies, the rest is copied whole.
    for (const bool kernel : {true, false}) {
        v.push_back(
            {kernel ? "copy_file_sparse" : "copy_file_sparse_read_write", sweep::sparse_tree,
             [](const std::string& root) {
                 fs::copy_file(P(root + "/file"), P(root + "/copy"));
                 return std::string("done");
             },
             "done",
             [](const failure& f, const std::string& root) -> std::optional<expectation> {
                 const expectation done{answer("done"), whole_sparse_copy};
                 expectation e{thrown("copy_file", root + "/file", root + "/copy", f.err),
                               copy_is_a_prefix};
                 if (((f.fn == "stat" || f.fn == "open") && f.rel == "file") || f.fn == "fstat" ||
                     f.fn == "fcntl" || (f.fn == "open" && f.rel == "copy"))
                     return expectation{e.result};
                 if ((is_transfer(f.fn) || f.fn == "ftruncate") && f.err == EINTR)
                     return done;
                 if (f.fn == "copy_file_range" && kernel_declines(f.err))
                     return done;
                 if (f.fn == "lseek" && f.rel == "SEEK_DATA" && sweep::holes_unknown(f.err))
                     return done;
                 if (is_transfer(f.fn) || f.fn == "lseek" || f.fn == "ftruncate" || f.fn == "close")
                     return e;
                 return std::nullopt;
             },
             false, whole_sparse_copy});
        v.back().call_err = copy_file_err;
        if (!kernel) {
            v.back().always_fail = "copy_file_range";
            v.back().always_err = EXDEV;
        }
    }

    return v;
}

INSTANTIATE_TEST_SUITE_P(ModifyingOperations, SyscallSweep,
                         ::testing::ValuesIn(modifying_operation_cases()), case_name);

// A target that appears after rename's own existence test is not replaced:
// a link to an existing file, like anything else that exists.
TEST(Races, RenameRefusesATargetThatAppearsMeanwhile) {
    test_support::scratch_dir scratch;
    basic_tree(scratch.str());
    const std::string from = scratch / "file";
    const std::string to = scratch / "moved";
    const outcome got = meanwhile(
        scratch.str(), "renameat2", "file", [&] { test_support::make_symlink("dir/x", to); },
        [&] {
            fs::rename(P(from), P(to));
            return std::string("done");
        });
    EXPECT_EQ(got, thrown("rename", from, to, EEXIST));
    EXPECT_TRUE(test_support::lexists(from));
    char target[64] = {};
    EXPECT_GT(::readlink(to.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "dir/x");
}

// An entry that another process removes just before remove's own removal
// was not there to remove: false, not a failure.
TEST(Races, RemoveOfAnEntryRemovedMeanwhile) {
    test_support::scratch_dir scratch;
    for (const char* rel : {"file", "empty", "dangling"}) {
        SCOPED_TRACE(rel);
        const std::string p = scratch / rel;
        if (std::string(rel) == "file")
            test_support::write_file(p);
        else if (std::string(rel) == "empty")
            test_support::make_dir(p);
        else
            test_support::make_symlink("nowhere", p);
        EXPECT_EQ(meanwhile(
                      scratch.str(), "remove", rel, [&] { ASSERT_EQ(0, std::remove(p.c_str())); },
                      [&] { return text(fs::remove(P(p))); }),
                  answer("false"));
        EXPECT_FALSE(test_support::lexists(p));
    }
}

// The source is replaced between copy_file's first status and its opening:
// the mode comes from the file whose bytes are copied, never from the one
// that was there before. A FIFO put there meanwhile is refused without
// blocking (in a child with an alarm, so that a hang fails the test).
TEST(Races, CopyFileSourceSwappedBeforeItIsOpened) {
    test_support::scratch_dir scratch;
    basic_tree(scratch.str());
    const std::string from = scratch / "file";
    const std::string secret = scratch / "secret";
    test_support::write_file(secret, "secret", 0600);
    ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
    ASSERT_EQ(0, ::chmod(from.c_str(), 0644));
    const mode_t mask = sweep::current_umask();
    const auto copy = [&](const std::string& to) {
        return [&from, to] {
            fs::copy_file(P(from), P(to));
            return std::string("done");
        };
    };
    EXPECT_EQ(meanwhile(
                  scratch.str(), "open", "file",
                  [&] { ASSERT_EQ(0, ::rename(secret.c_str(), from.c_str())); },
                  copy(scratch / "copy")),
              answer("done"));
    EXPECT_EQ(test_support::read_file(scratch / "copy"), "secret");
    struct stat st;
    ASSERT_EQ(0, ::lstat((scratch / "copy").c_str(), &st));
    EXPECT_EQ(st.st_mode & 07777, 0600 & ~mask);

    const std::string to = scratch / "from_fifo";
    const int rc = test_support::run_in_child([&] {
        ::alarm(10);
        const outcome got = meanwhile(
            scratch.str(), "open", "file",
            [&] {
                if (::unlink(from.c_str()) != 0 || ::mkfifo(from.c_str(), 0644) != 0)
                    std::abort();
            },
            copy(to));
        return got == thrown("copy_file", from, to, EINVAL) ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << "1: not refused with EINVAL, 270: the copy hung";
    EXPECT_FALSE(test_support::lexists(to));
}

// A file takes the dangling link's place between the no-replace rename and
// the exchange: it comes back to the source's name, is exchanged back, and
// the rename is refused; both entries are as they were.
TEST(Races, RenameOntoADanglingLinkReplacedByAFileMeanwhile) {
    test_support::scratch_dir scratch;
    basic_tree(scratch.str());
    const std::string from = scratch / "file";
    const std::string to = scratch / "moved";
    test_support::make_symlink("nowhere", to);
    fault::plan plan;
    int renames = 0;
    plan.before_call = [&](long, const fault::call_record& c) {
        if (c.fn == "renameat2" && ++renames == 2) { // the exchange
            ::unlink(to.c_str());
            test_support::write_file(to, "theirs");
        }
    };
    outcome got;
    {
        const fault::armed armed(plan);
        got = sweep::run([&] {
            fs::rename(P(from), P(to));
            return std::string("done");
        });
    }
    EXPECT_EQ(got, thrown("rename", from, to, EEXIST));
    EXPECT_EQ(test_support::read_file(to), "theirs");
    EXPECT_EQ(test_support::read_file(from), "hello");
}

// Where the kernel lacks the no-replace flag, an existing target of any kind
// is refused with EEXIST and stays as it was, and a dangling link there is
// replaced.
TEST(SyscallSweepRename, WithoutTheNoReplaceFlag) {
    test_support::scratch_dir scratch;
    basic_tree(scratch.str());
    const std::string from = scratch / "file";
    const auto rename_to = [&](const std::string& to) {
        fault::plan plan;
        plan.always_fail = "renameat2";
        plan.always_err = ENOSYS;
        const fault::armed armed(plan);
        return sweep::run([&] {
            fs::rename(P(from), P(to));
            return std::string("done");
        });
    };
    const sweep::snapshot before = sweep::take_snapshot(scratch.str());
    for (const char* taken : {"dir", "link"}) {
        SCOPED_TRACE(taken);
        EXPECT_EQ(rename_to(scratch / taken), thrown("rename", from, scratch / taken, EEXIST));
        EXPECT_GE(count_calls("renameat2"), 1);
    }
    EXPECT_EQ(sweep::take_snapshot(scratch.str()), before);
    const std::string dangling = scratch / "dangling";
    test_support::make_symlink("nowhere", dangling);
    EXPECT_EQ(rename_to(dangling), answer("done"));
    EXPECT_EQ(test_support::read_file(dangling), "hello");
    EXPECT_FALSE(test_support::lexists(from));
}

// copy_file of sizes around the block, each way the bytes can take: the
// kernel copies; it declines (another file system, no such call); it says
// that it moved nothing. Every copy is exact. The kernel way reads nothing
// (but for an empty file, where its first call moves nothing); the others
// read in blocks of 32768 bytes, then once more to find the end.
TEST(SyscallSweepCopyFile, SizesAroundTheBlock) {
    struct way {
        const char* name;
        const char* always_fail;
        int err;
        bool nothing;
        bool kernel;
    };
    const way ways[] = {{"the kernel copies", nullptr, 0, false, true},
                        {"another file system", "copy_file_range", EXDEV, false, false},
                        {"no such call", "copy_file_range", ENOSYS, false, false},
                        {"the kernel moves nothing", nullptr, 0, true, false}};
    const std::size_t sizes[] = {0, 1, 32767, 32768, 32769, 3 * 32768 + 5};
    test_support::scratch_dir scratch;
    for (const way& w : ways)
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(std::string(w.name) + ", " + std::to_string(size) + " bytes");
            const std::string from = scratch / "from";
            const std::string to = scratch / "to";
            ::unlink(to.c_str());
            test_support::write_file(from, pattern(size));
            fault::plan plan;
            if (w.always_fail != nullptr) {
                plan.always_fail = w.always_fail;
                plan.always_err = w.err;
            }
            plan.kernel_copies_nothing = w.nothing;
            const outcome got = [&] {
                const fault::armed armed(plan);
                return sweep::run([&] {
                    fs::copy_file(P(from), P(to));
                    return std::string("done");
                });
            }();
            ASSERT_EQ(got, answer("done"));
            EXPECT_TRUE(test_support::read_file(to) == pattern(size));
            const long blocks = static_cast<long>((size + 32767) / 32768);
            EXPECT_GE(count_calls("copy_file_range"), 1);
            EXPECT_EQ(count_calls("read"), w.kernel && size > 0 ? 0 : blocks + 1);
            EXPECT_EQ(count_calls("write"), w.kernel && size > 0 ? 0 : blocks);
        }
}

// A write that moves nothing and gives no reason fails the operation with
// EIO, where asking again could go on for ever: when writing from memory,
// and when a copy goes through the buffer (the kernel declining to copy).
// Each runs in a child with an alarm, so that a hang fails the test; the
// publishing operations leave nothing behind.
TEST(SyscallSweepCopyFile, AWriteThatMovesNothingFailsWithEIO) {
    test_support::scratch_dir scratch;
    basic_tree(scratch.str());
    const std::string from = scratch / "file";
    const std::string to = scratch / "new";
    const struct {
        const char* name;
        std::function<void()> op;
        outcome error;
    } rows[] = {
        {"copy_file", [&] { fs::copy_file(P(from), P(to)); }, thrown("copy_file", from, to, EIO)},
        {"copy_file_atomic", [&] { fs::copy_file_atomic(P(from), P(to)); },
         thrown("copy_file_atomic", from, to, EIO)},
        {"write_file_atomic", [&] { fs::write_file_atomic(P(to), "data"); },
         thrown("write_file_atomic", to, EIO)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const int rc = test_support::run_in_child([&] {
            ::alarm(10);
            fault::plan plan;
            plan.writes_nothing = true;
            plan.always_fail = "copy_file_range";
            plan.always_err = EXDEV;
            const fault::armed armed(plan);
            return sweep::run([&] {
                       r.op();
                       return std::string("done");
                   }) == r.error
                       ? 0
                       : 1;
        });
        EXPECT_EQ(rc, 0) << "1: not this failure, 270: the operation hung";
        const bool publishing = std::string(r.name) != "copy_file";
        EXPECT_EQ(sweep::listing(scratch.str()).size(), publishing ? 5u : 6u)
            << "., .., file, dir, link and the partial copy of copy_file only";
        ::unlink(to.c_str());
    }
}

// A signal handler installed without SA_RESTART interrupts a transfer
// before it moved anything: each call that the library makes again then is
// failed once with EINTR, and the operation still succeeds, exactly.
TEST(SyscallSweepCopyFile, EachRetriedCallInterruptedOnceStillSucceeds) {
    const struct {
        const char* name;
        const char* fn;
        bool kernel; // false: the kernel declines to copy
        bool copy;   // from root/file, else written from memory
        bool atomic;
        bool sparse = false; // from sparse_tree's root/file, whose end is a hole
    } rows[] = {
        {"copy_file, kernel copy", "copy_file_range", true, true, false},
        {"copy_file, read", "read", false, true, false},
        {"copy_file, write", "write", false, true, false},
        {"copy_file_atomic, kernel copy", "copy_file_range", true, true, true},
        {"copy_file_atomic, write", "write", false, true, true},
        {"write_file_atomic, write", "write", true, false, true},
        {"copy_file, length", "ftruncate", true, true, false, true},
        {"copy_file_atomic, length", "ftruncate", true, true, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test_support::scratch_dir scratch;
        const std::string from = scratch / "file";
        const std::string to = scratch / "to";
        const std::string content = r.sparse ? sweep::sparse_content() : pattern(100000);
        if (r.sparse)
            sweep::sparse_tree(scratch.str());
        else
            test_support::write_file(from, content);
        const auto op = [&] {
            if (!r.copy)
                fs::write_file_atomic(P(to), content);
            else if (r.atomic)
                fs::copy_file_atomic(P(from), P(to));
            else
                fs::copy_file(P(from), P(to));
            return std::string("done");
        };
        fault::plan plan;
        if (!r.kernel) {
            plan.always_fail = "copy_file_range";
            plan.always_err = EXDEV;
        }
        long first = 0; // the 1-based index of the first call of r.fn
        long clean_calls = 0;
        {
            const fault::armed armed(plan);
            ASSERT_EQ(sweep::run(op), answer("done"));
        }
        clean_calls = count_calls(r.fn);
        if (clean_calls == 0 && r.sparse) {
            std::printf("skipped %s: the scratch file system keeps no holes\n", r.name);
            continue;
        }
        while (first < static_cast<long>(fault::calls().size()) && fault::calls()[first].fn != r.fn)
            ++first;
        ASSERT_LT(first, static_cast<long>(fault::calls().size()));
        ASSERT_EQ(0, ::unlink(to.c_str()));
        plan.fail_at = first + 1;
        plan.err = EINTR;
        {
            const fault::armed armed(plan);
            EXPECT_EQ(sweep::run(op), answer("done"));
        }
        EXPECT_EQ(fault::failed_calls(), 1);
        EXPECT_EQ(count_calls(r.fn), clean_calls + 1) << "made again once";
        EXPECT_TRUE(test_support::read_file(to) == content);
    }
}

// A file with holes copied each way the bytes can take: the kernel copies
// the extents; it declines, and they go through the buffer; the file system
// cannot tell where the data lies, and the file is copied whole, its holes
// written as zeros. Every copy is exact; the first two leave the holes.
TEST(SyscallSweepCopyFile, HolesEachWay) {
    struct way {
        const char* name;
        const char* always_fail;
        int err;
        bool holes_kept;
    };
    const way ways[] = {{"the kernel copies", nullptr, 0, true},
                        {"another file system", "copy_file_range", EXDEV, true},
                        {"holes unknown", "lseek", EINVAL, false}};
    test_support::scratch_dir scratch;
    const std::string from = scratch / "from";
    const off_t size = off_t(4) << 20;
    const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string extent = pattern(3 * 32768 + 5);
    for (const off_t at : {off_t(0), off_t(1) << 20, size - off_t(extent.size())})
        ASSERT_EQ(static_cast<ssize_t>(extent.size()),
                  ::pwrite(fd, extent.data(), extent.size(), at));
    ::close(fd);
    const struct stat source = test_support::lstat_of(from);
    if (source.st_blocks * 512 >= source.st_size)
        GTEST_SKIP() << "the scratch file system does not keep holes";
    const std::string content = test_support::read_file(from);
    for (const way& w : ways)
        for (const bool atomic : {false, true}) {
            SCOPED_TRACE(std::string(w.name) + (atomic ? ", copy_file_atomic" : ", copy_file"));
            const std::string to = scratch / "to";
            ::unlink(to.c_str());
            fault::plan plan;
            if (w.always_fail != nullptr) {
                plan.always_fail = w.always_fail;
                plan.always_err = w.err;
            }
            const outcome got = [&] {
                const fault::armed armed(plan);
                return sweep::run([&] {
                    if (atomic)
                        fs::copy_file_atomic(P(from), P(to));
                    else
                        fs::copy_file(P(from), P(to));
                    return std::string("done");
                });
            }();
            ASSERT_EQ(got, answer("done"));
            EXPECT_TRUE(test_support::read_file(to) == content);
            const struct stat copy = test_support::lstat_of(to);
            EXPECT_EQ(copy.st_size, size);
            if (w.holes_kept) {
                EXPECT_LE(copy.st_blocks, source.st_blocks + 64);
            } else {
                EXPECT_EQ(count_calls("lseek"), 1) << "only the search for data";
            }
        }
}

} // namespace
