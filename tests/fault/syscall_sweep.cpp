// The tests of the system-call sweep: every system call a case makes is made
// to fail in turn, with each error number that call can plausibly report.
// Each run checks the exception (or the answer) against the case's failure
// rules, that no descriptor or directory stream is left open, that every
// descriptor handed to a call is close-on-exec, and that the file system
// holds what the rules say: a failed step changes nothing, what was done
// before it stays. Further runs make every later call fail, or
// memory run out or errno change as a call fails. The cases come from the
// family files beside this one; the engine's types are in sweep_engine.hpp.

#include "failing_new.hpp"
#include "fault_injection.hpp"
#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::answer;
using sweep::base_plan;
using sweep::basic_tree;
using sweep::expectation;
using sweep::failure;
using sweep::form_name;
using sweep::op_case;
using sweep::outcome;
using sweep::P;
using sweep::relative;
using sweep::snapshot;
using sweep::SyscallSweep;
using sweep::text;
using sweep::thrown;
using test_support::make_dir;

namespace {

// The error numbers each call is made to fail with.
const std::vector<int>& errors_for(const std::string& fn) {
    static const std::map<std::string, std::vector<int>> table = {
        {"stat", {EACCES, ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG, EIO, ENOMEM, EOVERFLOW}},
        {"lstat", {EACCES, ENOENT, ENOTDIR, ELOOP, EIO, ENOMEM}},
        {"fstat", {EIO, ENOMEM, EOVERFLOW}},
        {"fstatat", {EACCES, ENOENT, ENOTDIR, ELOOP, EIO, ENOMEM}},
        {"fstatfs", {EIO, ENOSYS, EBADF}},
        {"open", {EACCES, ENOENT, EEXIST, EISDIR, EMFILE, ENOSPC, EINTR, EROFS, ELOOP}},
        {"openat",
         {EACCES, ENOENT, ENOTDIR, ELOOP, EMFILE, ENOMEM, EINTR, EEXIST, ENOSPC, EISDIR, EOPNOTSUPP,
          EINVAL}},
        {"read", {EIO, EINTR, EISDIR, EAGAIN}},
        {"write", {EIO, ENOSPC, EINTR, EFBIG}},
        {"copy_file_range",
         {EIO, ENOSPC, EINTR, EFBIG, EXDEV, ENOSYS, EOPNOTSUPP, EINVAL, EPERM, ETXTBSY}},
        {"fsync", {EIO, ENOSPC, EDQUOT, EINTR, EROFS, EINVAL}},
        {"lseek", {EINVAL, EOPNOTSUPP, EOVERFLOW}},
        {"ftruncate", {EIO, EFBIG, EINTR, EPERM}},
        {"getrandom", {ENOSYS, EAGAIN, EINTR}},
        {"close", {EIO, EINTR}},
        {"closedir", {EIO, EBADF}},
        {"mkdir", {EACCES, ENOENT, EEXIST, ENOSPC, EROFS, ENOTDIR, EMLINK}},
        {"mkdirat", {EACCES, ENOENT, EEXIST, ENOSPC, EROFS}},
        {"rename", {EACCES, ENOENT, EXDEV, EBUSY, EROFS, EEXIST, ENOTEMPTY}},
        {"renameat", {EACCES, ENOENT, EXDEV, EBUSY, EEXIST}},
        {"renameat2", {EACCES, ENOENT, EXDEV, EBUSY, EEXIST, EINVAL, ENOSYS}},
        {"remove", {EACCES, EBUSY, ENOENT, ENOTEMPTY, EEXIST, EROFS, EPERM}},
        {"unlink", {EACCES, EBUSY, ENOENT, EROFS, EPERM, EISDIR}},
        {"rmdir", {EACCES, EBUSY, ENOENT, ENOTEMPTY, EEXIST, EROFS}},
        {"unlinkat", {EACCES, EBUSY, ENOENT, ENOTEMPTY, EEXIST, EROFS, EPERM}},
        {"utime", {EACCES, EPERM, EROFS, ENOENT}},
        {"utimes", {EACCES, EPERM, EROFS, ENOENT}},
        {"utimensat", {EACCES, EPERM, EROFS, ENOENT}},
        {"futimens", {EACCES, EPERM, EROFS}},
        {"symlink", {EACCES, EEXIST, ENOENT, ENOTDIR, ENOSPC, EROFS, ENAMETOOLONG, EPERM}},
        {"symlinkat", {EACCES, EEXIST, ENOENT, ENOTDIR, ENOSPC, EROFS, ENAMETOOLONG}},
        {"readlink", {EACCES, EINVAL, ENOENT, ENOTDIR, ELOOP, EIO, ENOMEM}},
        {"readlinkat", {EACCES, EINVAL, ENOENT, ENOTDIR, ELOOP, EIO, ENOMEM}},
        {"link", {EACCES, EEXIST, ENOENT, EMLINK, EPERM, EXDEV, ENOSPC, EROFS}},
        {"linkat", {EACCES, EEXIST, ENOENT, EMLINK, EPERM, EXDEV, ENOSPC, EROFS}},
        {"chmod", {EACCES, EPERM, ENOENT, ENOTDIR, ELOOP, EROFS}},
        {"fchmodat", {EACCES, EPERM, ENOENT, ENOTDIR, ELOOP, EROFS}},
        {"getcwd", {EACCES, ENOENT, ENOMEM, ERANGE}},
        {"opendir", {EACCES, EMFILE, ENFILE, ENOENT, ENOTDIR, ENOMEM}},
        {"fdopendir", {EMFILE, ENOMEM, EBADF}},
        {"fcntl", {EBADF, EINVAL}},
        {"readdir", {EBADF, EIO, ENOENT, EOVERFLOW}},
        {"readdir_r", {EBADF, EIO, ENOENT, EOVERFLOW}},
        {"sysconf", {EINVAL}},
        {"realpath", {EACCES, ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG, ENOMEM, EIO}},
        {"statvfs", {EACCES, ENOENT, ENOTDIR, EIO, ENOSYS}},
        {"truncate", {EACCES, EISDIR, EINVAL, ENOENT, EFBIG, EROFS, ETXTBSY}},
        {"chdir", {EACCES, ENOENT, ENOTDIR, ELOOP}},
        {"syncfs", {EIO, ENOSPC, EDQUOT}},
        {"fchmod", {EPERM, EROFS, EIO}},
        {"fchown", {EPERM, EROFS, EIO}},
        {"fchownat", {EPERM, EROFS, EIO, ENOENT}},
        // ENOSYS is left out: the library remembers it for the process, so
        // the runs after it would make other calls.
        {"openat2",
         {EACCES, ENOENT, ENOTDIR, ELOOP, EXDEV, EMFILE, ENOMEM, EAGAIN, EPERM, ENAMETOOLONG}},
        {"fchmodat2", {EACCES, EPERM, EROFS, EIO}},
        {"fstatfs", {EIO, ENOMEM, ENOSYS}},
    };
    static const std::vector<int> fallback = {EIO};
    const auto it = table.find(fn);
    return it == table.end() ? fallback : it->second;
}

std::string numbered(char prefix, std::size_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%06zu", prefix, n % 1000000);
    return buf;
}

// A fresh instance of the case's fixture in scratch/name.
std::string fixture(const test_support::scratch_dir& scratch, const std::string& name,
                    const op_case& c) {
    const std::string root = scratch / name;
    make_dir(root);
    c.setup(root);
    return root;
}

// Runs one form of the case once with no failure, armed so that its calls
// are recorded.
outcome clean_run(const op_case& c, const std::string& root, bool err_form = false) {
    const fault::plan plan = base_plan(c);
    const fault::armed armed(plan);
    return sweep::run_form(c, err_form, root);
}

outcome faulty_run(const op_case& c, bool err_form, const std::string& root,
                   const fault::plan& plan) {
    const fault::armed armed(plan);
    return sweep::run_form(c, err_form, root);
}

// The functions and arguments (relative to root) of the calls recorded.
std::vector<std::pair<std::string, std::string>>
call_list(const std::vector<fault::call_record>& calls, const std::string& root) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const fault::call_record& c : calls)
        out.emplace_back(c.fn, relative(c.arg, root));
    return out;
}

TEST_P(SyscallSweep, EveryFailingCallIsReportedAndCleanedUp) {
    const op_case& c = GetParam();
    test_support::scratch_dir scratch;

    // A clean run: the answer, the calls made, and the state it leaves.
    // Fixture names of one length, so that the working directory's text is
    // as long in every run.
    const std::time_t started = std::time(nullptr);
    const std::string clean = fixture(scratch, "c000000", c);
    const snapshot fresh = sweep::take_snapshot(clean);
    const int fds = test_support::count_open_fds();
    outcome got = clean_run(c, clean);
    const std::vector<fault::call_record> calls = fault::calls();
    EXPECT_EQ(fault::cloexec_violations(), std::vector<std::string>());
    const snapshot success = sweep::take_snapshot(clean);
    if (!c.success.empty()) {
        ASSERT_EQ(got, answer(c.success));
    }
    ASSERT_EQ(test_support::count_open_fds(), fds);
    ASSERT_FALSE(calls.empty());
    if (c.done) {
        ASSERT_TRUE(c.done(fresh, success, success)) << "the clean run left the wrong state";
    }
    if (c.call_err) {
        // The error& form, on a fresh fixture of the same name, answers alike,
        // makes the same calls and leaves the same state.
        test_support::scratch_dir::remove_tree(clean);
        fixture(scratch, "c000000", c);
        ASSERT_EQ(clean_run(c, clean, true), got) << form_name(true);
        ASSERT_EQ(call_list(fault::calls(), clean), call_list(calls, clean)) << form_name(true);
        // Both fixtures and both runs write their files at their own moments,
        // which may lie in different seconds.
        ASSERT_EQ(sweep::without_times_since(sweep::take_snapshot(clean), started),
                  sweep::without_times_since(success, started))
            << form_name(true);
    }

    std::map<std::pair<std::string, std::string>, int> seen;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string rel = relative(calls[i].arg, clean);
        const int nth = ++seen[{calls[i].fn, rel}];
        for (const int err : errors_for(calls[i].fn)) {
            for (const bool err_form : sweep::forms(c)) {
                SCOPED_TRACE("call " + std::to_string(i + 1) + " " + calls[i].fn + "(" + rel +
                             ") #" + std::to_string(nth) + " fails with " + std::strerror(err) +
                             ", in " + form_name(err_form));
                const std::string root =
                    fixture(scratch, numbered('r', i * 1000 + static_cast<std::size_t>(err)), c);
                const snapshot before = sweep::take_snapshot(root);
                // Asked before the run, so that it sees the fixture as it was.
                const std::optional<expectation> want =
                    c.expect(failure{calls[i].fn, rel, nth, err}, root);
                const int open_before = test_support::count_open_fds();
                fault::plan plan = base_plan(c);
                plan.fail_at = static_cast<long>(i) + 1;
                plan.err = err;
                got = faulty_run(c, err_form, root, plan);
                // The failed call must be the one the clean run made at that
                // place (the fixture lists its entries in the same order).
                EXPECT_EQ(fault::failed_calls(), 1) << "the calls differ from the clean run";
                EXPECT_EQ(fault::cloexec_violations(), std::vector<std::string>());
                ASSERT_GT(fault::calls().size(), i);
                EXPECT_EQ(fault::calls()[i].fn, calls[i].fn);
                EXPECT_EQ(relative(fault::calls()[i].arg, root), rel);
                if (!want) {
                    ADD_FAILURE() << "unexpected call " << calls[i].fn << "(" << calls[i].arg
                                  << ")";
                } else {
                    EXPECT_EQ(got, want->result);
                    EXPECT_TRUE(want->state(before, sweep::take_snapshot(root), success))
                        << "the file system is not as the failure leaves it";
                }
                EXPECT_EQ(test_support::count_open_fds(), open_before) << "a descriptor leaked";
                test_support::scratch_dir::remove_tree(root);
            }
        }
    }
}

// From one call on, every call fails: whatever the operation reports, it is
// one of its own exceptions or answers, and nothing is left open.
TEST_P(SyscallSweep, EveryLaterCallFailingLeavesNothingOpen) {
    const op_case& c = GetParam();
    test_support::scratch_dir scratch;
    clean_run(c, fixture(scratch, "c000000", c));
    const std::size_t n = fault::calls().size();
    for (std::size_t i = 0; i < n; ++i) {
        for (const bool err_form : sweep::forms(c)) {
            SCOPED_TRACE("calls from " + std::to_string(i + 1) + " on fail with EIO, in " +
                         form_name(err_form));
            const std::string root = fixture(scratch, numbered('p', i), c);
            const int open_before = test_support::count_open_fds();
            fault::plan plan = base_plan(c);
            plan.fail_at = static_cast<long>(i) + 1;
            plan.err = EIO;
            plan.from_then_on = true;
            const outcome got = faulty_run(c, err_form, root, plan);
            EXPECT_NE(got.kind, outcome::other_exception) << got;
            if (got.kind == outcome::fs_error) {
                EXPECT_EQ(got.who.rfind("ketra::filesystem::", 0), 0u) << got;
                EXPECT_EQ(got.code, got.sys ? sweep::classify(got.sys) : got.code) << got;
            }
            EXPECT_EQ(test_support::count_open_fds(), open_before) << "a descriptor leaked";
            test_support::scratch_dir::remove_tree(root);
        }
    }
}

// Runs the case with its call number i (from 0) failing with err; from that
// call on, allocations fail from the fail_from-th on (0: none), and those
// that succeed set errno to errno_on_success (0: left alone).
outcome run_with_allocator(const op_case& c, bool err_form, const std::string& root, std::size_t i,
                           int err, long fail_from, int errno_on_success) {
    fault::plan plan = base_plan(c);
    plan.fail_at = static_cast<long>(i) + 1;
    plan.err = err;
    plan.before_call = [&](long n, const fault::call_record&) {
        if (n == plan.fail_at) {
            failing_new::reset(fail_from);
            failing_new::set_errno_on_success(errno_on_success);
            failing_new::open_window();
        }
    };
    const fault::armed armed(plan);
    return sweep::run_form(c, err_form, root, [] {
        failing_new::close_window();
        failing_new::reset(0);
        failing_new::set_errno_on_success(0);
    });
}

// Memory runs out at the moment a call fails, so that building the report
// needs memory that is not there: either std::bad_alloc comes out (the
// error& form holds ENOMEM without texts instead), or the failure's own
// exception without its record (empty who, paths and message, but its error
// number and classification); an answer that needs no report may still be
// given. Nothing stays open, nothing leaks.
TEST_P(SyscallSweep, MemoryRunningOutWhenACallFails) {
    const op_case& c = GetParam();
    failing_new::exempt = &fault::busy; // the injector's own records
    test_support::scratch_dir scratch;
    const std::string clean = fixture(scratch, "c000000", c);
    clean_run(c, clean);
    const std::vector<fault::call_record> calls = fault::calls();
    std::map<std::pair<std::string, std::string>, int> seen;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const int err = errors_for(calls[i].fn).front();
        const std::string rel = relative(calls[i].arg, clean);
        const int nth = ++seen[{calls[i].fn, rel}];
        for (const bool err_form : sweep::forms(c)) {
            const std::string root = fixture(scratch, numbered('m', i), c);
            SCOPED_TRACE("call " + std::to_string(i + 1) + " " + calls[i].fn + "(" + rel +
                         ") fails with " + std::strerror(err) +
                         ", and so does every allocation, in " + form_name(err_form));
            const std::optional<expectation> want =
                c.expect(failure{calls[i].fn, rel, nth, err}, root);
            ASSERT_TRUE(want);
            const int open_before = test_support::count_open_fds();
            const outcome got = run_with_allocator(c, err_form, root, i, err, 1, 0);
            const outcome& w = want->result;
            const bool out_of_memory = err_form ? sweep::is_no_memory(got)
                                                : got.kind == outcome::other_exception &&
                                                      got.value == "std::exception: std::bad_alloc";
            if (!out_of_memory && w.kind == outcome::fs_error && got.kind == outcome::fs_error &&
                got.who.empty()) {
                EXPECT_EQ(got.what, "");
                EXPECT_EQ(got.path1, "");
                EXPECT_EQ(got.path2, "");
                if (!w.any_sys) {
                    EXPECT_EQ(got.sys, w.sys);
                    EXPECT_EQ(got.code, w.code);
                }
            } else {
                EXPECT_TRUE(out_of_memory || got == w) << got;
            }
            EXPECT_EQ(test_support::count_open_fds(), open_before) << "a descriptor leaked";
            test_support::scratch_dir::remove_tree(root);
        }
    }
    failing_new::exempt = nullptr;
}

// Allocations after a failed call succeed but change errno, as a real
// allocator may under memory pressure: every report still carries the number
// of the call that failed.
TEST_P(SyscallSweep, AllocationsThatChangeErrnoLeaveTheReportAlone) {
    const op_case& c = GetParam();
    failing_new::exempt = &fault::busy; // the injector's own records
    test_support::scratch_dir scratch;
    clean_run(c, fixture(scratch, "c000000", c));
    const std::vector<fault::call_record> calls = fault::calls();
    const std::string clean = scratch / "c000000";
    std::map<std::pair<std::string, std::string>, int> seen;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string rel = relative(calls[i].arg, clean);
        const int nth = ++seen[{calls[i].fn, rel}];
        for (const int err : errors_for(calls[i].fn)) {
            for (const bool err_form : sweep::forms(c)) {
                const int other = err == ENOMEM ? EAGAIN : ENOMEM;
                SCOPED_TRACE("call " + std::to_string(i + 1) + " " + calls[i].fn + "(" + rel +
                             ") fails with " + std::strerror(err) +
                             ", and every allocation after it sets errno to " +
                             std::strerror(other) + ", in " + form_name(err_form));
                const std::string root =
                    fixture(scratch, numbered('e', i * 1000 + static_cast<std::size_t>(err)), c);
                const std::optional<expectation> want =
                    c.expect(failure{calls[i].fn, rel, nth, err}, root);
                ASSERT_TRUE(want);
                EXPECT_EQ(run_with_allocator(c, err_form, root, i, err, 0, other), want->result);
                test_support::scratch_dir::remove_tree(root);
            }
        }
    }
    failing_new::exempt = nullptr;
}

// Where a second call fails after a first one, the first call's number is
// the one reported: both records of equivalent unreadable (naming the first
// path only), both closes of copy_file failing.
TEST(SyscallSweepTwoFailures, TheFirstNumberIsReported) {
    struct two_failures {
        const char* name;
        const char* first_fn; // fails with EACCES, every later call with ELOOP
        std::function<std::string(const std::string& root)> call;
        std::function<outcome(const std::string& root)> expected;
    };
    const two_failures cases[] = {
        {"equivalent", "stat",
         [](const std::string& root) {
             return text(fs::equivalent(P(root + "/file"), P(root + "/link")));
         },
         [](const std::string& root) { return thrown("equivalent", root + "/file", EACCES); }},
        {"copy_file", "close",
         [](const std::string& root) {
             fs::copy_file(P(root + "/file"), P(root + "/copy"));
             return std::string("done");
         },
         [](const std::string& root) {
             return thrown("copy_file", root + "/file", root + "/copy", EACCES);
         }},
    };
    for (const two_failures& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::scratch_dir scratch;
        basic_tree(scratch.str());
        {
            const fault::armed armed;
            c.call(scratch.str());
        }
        const std::vector<fault::call_record> calls = fault::calls();
        long first = 0;
        while (first < static_cast<long>(calls.size()) && calls[first].fn != c.first_fn)
            ++first;
        ASSERT_LT(first + 1, static_cast<long>(calls.size()));
        test_support::scratch_dir::remove_tree(scratch / "copy");
        const int fds = test_support::count_open_fds();
        fault::plan plan;
        plan.fail_at = first + 1;
        plan.err = EACCES;
        plan.from_then_on = true;
        plan.later_err = ELOOP;
        outcome got;
        {
            const fault::armed armed(plan);
            got = sweep::run([&] { return c.call(scratch.str()); });
        }
        EXPECT_EQ(fault::failed_calls(), 2);
        EXPECT_EQ(got, c.expected(scratch.str()));
        EXPECT_EQ(test_support::count_open_fds(), fds);
    }
}

// The close-on-exec check itself: a descriptor handed to a call that lacks
// FD_CLOEXEC, or is not open, is a violation named after the call, whether
// it is the call's file or the directory a name is looked up in.
TEST(SyscallSweepCloexecCheck, NamesEveryDescriptorWithoutTheFlag) {
    struct row {
        const char* name;
        int flags;
        bool closed;
        const char* wrong; // what each violation says; nullptr: none
    };
    const row rows[] = {
        {"close-on-exec", O_CLOEXEC, false, nullptr},
        {"inheritable", 0, false, "not close-on-exec"},
        {"closed", O_CLOEXEC, true, "not open"},
    };
    test_support::scratch_dir scratch;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const int fd = ::open(scratch.str().c_str(), O_RDONLY | O_DIRECTORY | r.flags);
        ASSERT_GE(fd, 0);
        if (r.closed)
            ::close(fd);
        fault::plan plan;
        plan.check_cloexec = true;
        {
            const fault::armed armed(plan);
            struct stat st;
            ::fsync(fd);
            ::fstatat(fd, ".", &st, 0);
        }
        std::vector<std::string> want;
        if (r.wrong != nullptr) {
            const std::string n = std::to_string(fd);
            want = {"fsync(" + n + "): " + r.wrong, "fstatat(" + n + "): " + r.wrong};
        }
        EXPECT_EQ(fault::cloexec_violations(), want);
        if (!r.closed)
            ::close(fd);
    }
}

} // namespace
