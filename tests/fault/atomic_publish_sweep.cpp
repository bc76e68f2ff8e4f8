// The system-call sweep of write_file_atomic and copy_file_atomic in every way
// of publishing, the flushes on both sides of the publishing call, and
// targets that other processes make or move meanwhile. The tests these cases
// join live in syscall_sweep.cpp.

#include "fault_injection.hpp"
#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::answer;
using sweep::basic_tree;
using sweep::case_name;
using sweep::expectation;
using sweep::failure;
using sweep::holds;
using sweep::is_errno;
using sweep::kernel_declines;
using sweep::listing;
using sweep::op_case;
using sweep::outcome;
using sweep::P;
using sweep::relative;
using sweep::snapshot;
using sweep::source_mode;
using sweep::state_check;
using sweep::SyscallSweep;
using sweep::thrown;
using sweep::unchanged;
using test_support::make_dir;

namespace {

// One way of publishing a file at root/to: write_file_atomic of "new content"
// or copy_file_atomic of root/file ("hello"); as an unnamed file or, where the
// file system offers none, under a temporary name; and onto an entry that is
// there (refused by no_replace) or not.
struct publishing {
    const char* name;
    bool copy;
    fs::publish mode;
    bool named;
    const char* to; // relative to the root
    bool refused;   // no_replace onto an existing entry

    std::string dir() const { // to's directory, as the injector records it
        const std::string t = to;
        const std::size_t slash = t.rfind('/');
        return slash == std::string::npos ? "." : t.substr(0, slash);
    }
    std::string content() const { return copy ? "hello" : "new content"; }
    // The descriptors closed before the publishing call: the source's, and
    // a named file's.
    int early_closes() const { return (copy ? 1 : 0) + (named ? 1 : 0); }
};

std::string publish_call(const publishing& p, const std::string& root) {
    if (p.copy)
        fs::copy_file_atomic(P(root + "/file"), P(root + "/" + p.to), p.mode);
    else
        fs::write_file_atomic(P(root + "/" + p.to), p.content(), p.mode);
    return "done";
}

outcome publish_error(const publishing& p, const std::string& root, int e) {
    return p.copy ? thrown("copy_file_atomic", root + "/file", root + "/" + p.to, e)
                  : thrown("write_file_atomic", root + "/" + p.to, e);
}

// The target holds the new file, and nothing else changed: no temporary
// file is left.
state_check published(const publishing& p) {
    return [p](const snapshot& before, const snapshot& after, const snapshot&) {
        const mode_t mode = p.copy ? source_mode(before) : 0666;
        return holds(before, after, "/" + std::string(p.to), mode, p.content());
    };
}

// One entry more than before, a hidden file: the temporary file of a refused
// publication whose removal failed.
bool one_temporary_file_more(const snapshot& before, const snapshot& after, const snapshot&) {
    if (after.size() != before.size() + 1)
        return false;
    for (const auto& entry : after)
        if (before.count(entry.first) == 0)
            return entry.first.compare(0, 2, "/.") == 0 && entry.second.rfind("file ", 0) == 0;
    return false;
}

// What the failure of one call of a publication gives. Before the publishing
// call, a failure leaves everything as it was; a failure of a step that has
// another way (unnamed files, a random source, a kernel copy, a no-replace
// rename) or is tried again (a name that is taken) changes nothing in the
// end; after the publishing call (flushing the directory, closing), the
// failure is reported with the new file in place. When the publication is
// refused, what was made is removed in steps whose failures are not
// reported.
std::optional<expectation> publish_failure(const publishing& p, const failure& f,
                                           const std::string& root) {
    const expectation failed{publish_error(p, root, f.err)};
    const expectation late{publish_error(p, root, f.err), published(p)};
    const expectation goes_on = p.refused ? expectation{publish_error(p, root, EEXIST)}
                                          : expectation{answer("done"), published(p)};
    const bool proc = f.rel.rfind("/proc/self/fd/", 0) == 0;
    if (p.copy && ((f.fn == "stat" || f.fn == "open") && f.rel == "file"))
        return failed;
    if (f.fn == "fstat" || f.fn == "fcntl")
        return failed;
    if (f.fn == "open" && f.rel == p.dir())
        return failed;
    if (f.fn == "openat" && f.rel == ".") // the unnamed file
        return is_errno(f.err, {EOPNOTSUPP, EISDIR, EINVAL}) ? goes_on : failed;
    if (f.fn == "stat" && proc) // /proc, asked whether it can name the unnamed file
        return goes_on;
    if (f.fn == "getrandom")
        return goes_on;
    if (f.fn == "openat") // the named file, created exclusively
        return f.err == EEXIST ? goes_on : failed;
    if (f.fn == "write" || f.fn == "read")
        return failed;
    if (f.fn == "copy_file_range")
        return kernel_declines(f.err) ? goes_on : failed;
    if (f.fn == "fsync")
        return f.nth == 1 ? failed : late;
    if (f.fn == "close") {
        if (f.nth <= p.early_closes())
            return failed;
        return p.refused ? goes_on : late;
    }
    if (f.fn == "linkat" && p.mode == fs::publish::replace && proc) // to a temporary name
        return f.err == EEXIST ? goes_on : failed;
    if (f.fn == "renameat2" && is_errno(f.err, {EINVAL, ENOSYS}))
        return goes_on; // a link refuses an existing target instead
    if (f.fn == "linkat" || f.fn == "renameat" || f.fn == "renameat2") // the publishing call
        return failed;
    if (f.fn == "unlinkat" && p.refused) // the refused file's temporary name
        return expectation{publish_error(p, root, EEXIST), one_temporary_file_more};
    return std::nullopt;
}

// Every way of publishing, and the refusals of no_replace.
std::vector<publishing> publications() {
    using fs::publish;
    return {
        {"write_file_atomic", false, publish::no_replace, false, "new", false},
        {"write_file_atomic_replace", false, publish::replace, false, "file", false},
        {"write_file_atomic_named", false, publish::no_replace, true, "new", false},
        {"write_file_atomic_named_replace", false, publish::replace, true, "file", false},
        {"write_file_atomic_refused", false, publish::no_replace, false, "file", true},
        {"write_file_atomic_named_refused", false, publish::no_replace, true, "file", true},
        {"copy_file_atomic", true, publish::no_replace, false, "copy", false},
        {"copy_file_atomic_named_replace", true, publish::replace, true, "dir/x", false},
    };
}

op_case publish_case(const publishing& p) {
    op_case c{
        p.name, basic_tree, [p](const std::string& root) { return publish_call(p, root); },
        p.refused ? "" : "done",
        [p](const failure& f, const std::string& root) { return publish_failure(p, f, root); }};
    c.done = p.refused ? state_check(unchanged) : published(p);
    c.no_unnamed_files = p.named;
    return c;
}

std::vector<op_case> publish_cases() {
    std::vector<op_case> v;

    // Publishing whole files: every way, and the refusals of no_replace.
    for (const publishing& p : publications())
        v.push_back(publish_case(p));

    return v;
}

INSTANTIATE_TEST_SUITE_P(AtomicPublish, SyscallSweep, ::testing::ValuesIn(publish_cases()),
                         case_name);

// Another process makes the target just before the call that publishes:
// no_replace refuses, the other process's file stays as it was, and nothing
// else is left; in both ways of publishing.
TEST(Races, PublishingRefusesATargetThatAppearsMeanwhile) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "under a temporary name" : "unnamed");
        test_support::scratch_dir scratch;
        make_dir(scratch / "d");
        const std::string to = scratch / "d/new";
        fault::plan plan;
        plan.no_unnamed_files = named;
        plan.before_call = [&](long, const fault::call_record& c) {
            if (c.fn == (named ? "renameat2" : "linkat"))
                test_support::write_file(to, "theirs");
        };
        outcome got;
        {
            const fault::armed armed(plan);
            got = sweep::run([&] {
                fs::write_file_atomic(P(to), "ours");
                return std::string("done");
            });
        }
        EXPECT_EQ(got, thrown("write_file_atomic", to, EEXIST));
        EXPECT_EQ(test_support::read_file(to), "theirs");
        EXPECT_EQ(listing(scratch / "d").size(), 3u) << "., .. and new only";
    }
}

// The target's directory is moved away once it is open, and another made in
// its place: every later step acts in the directory that was opened, so the
// new file appears there, and nothing in the new directory.
TEST(Races, PublishingStaysInTheDirectoryItOpened) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "under a temporary name" : "unnamed");
        test_support::scratch_dir scratch;
        const std::string dir = scratch / "d";
        const std::string moved = scratch / "moved";
        make_dir(dir);
        fault::plan plan;
        plan.no_unnamed_files = named;
        bool swapped = false;
        plan.before_call = [&](long, const fault::call_record& c) {
            if (c.fn == "openat" && !swapped) {
                swapped = true;
                if (::rename(dir.c_str(), moved.c_str()) != 0 || ::mkdir(dir.c_str(), 0755) != 0)
                    std::abort();
            }
        };
        outcome got;
        {
            const fault::armed armed(plan);
            got = sweep::run([&] {
                fs::write_file_atomic(P(dir + "/new"), "ours");
                return std::string("done");
            });
        }
        EXPECT_EQ(got, answer("done"));
        EXPECT_TRUE(swapped);
        EXPECT_EQ(test_support::read_file(moved + "/new"), "ours");
        EXPECT_EQ(listing(moved).size(), 3u) << "., .. and new only";
        EXPECT_EQ(listing(dir).size(), 2u) << "the new directory stays empty";
    }
}

// The new file is flushed to storage before it is published, and its
// directory after: two fsyncs, one on each side of the publishing call, in
// every way of publishing.
TEST(SyscallSweepPublishing, FlushesTheFileBeforeAndTheDirectoryAfter) {
    for (const publishing& p : publications()) {
        if (p.refused)
            continue;
        SCOPED_TRACE(p.name);
        test_support::scratch_dir scratch;
        basic_tree(scratch.str());
        fault::plan plan;
        plan.no_unnamed_files = p.named;
        const outcome got = [&] {
            const fault::armed armed(plan);
            return sweep::run([&] { return publish_call(p, scratch.str()); });
        }();
        ASSERT_EQ(got, answer("done"));
        std::vector<std::size_t> flushes;
        std::size_t published_at = 0;
        const std::vector<fault::call_record>& calls = fault::calls();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].fn == "fsync")
                flushes.push_back(i);
            if (calls[i].fn == "linkat" || calls[i].fn == "renameat" || calls[i].fn == "renameat2")
                published_at = i; // the last of them publishes
        }
        ASSERT_EQ(flushes.size(), 2u);
        EXPECT_LT(flushes[0], published_at);
        EXPECT_GT(flushes[1], published_at);
    }
}

// With publish_flags: unflushed makes no fsync at all; the mode taken from
// the replaced file and the source's time are the new file's from the
// first moment it is seen under its name (looked at before every call made
// after it appears).
TEST(SyscallSweepPublishing, FlagsUnflushedAndSettledBeforeTheFileAppears) {
    struct row {
        const char* name;
        bool copy;
        fs::publish mode;
        const char* to; // "old" exists, mode 0604; "new" does not
        bool named;
        mode_t want_mode;
    };
    const mode_t umask = sweep::current_umask();
    const row rows[] = {
        {"write onto old", false, fs::publish::replace, "old", false, 0604},
        {"write onto old, named", false, fs::publish::replace, "old", true, 0604},
        {"copy onto old", true, fs::publish::replace, "old", false, 0604},
        {"copy onto old, named", true, fs::publish::replace, "old", true, 0604},
        {"copy to new", true, fs::publish::no_replace, "new", false, 0640 & ~umask},
        {"copy to new, named", true, fs::publish::no_replace, "new", true, 0640 & ~umask},
        {"write to new with replace", false, fs::publish::replace, "new", false, 0666 & ~umask},
    };
    const fs::publish_flags flags = fs::publish_flags::unflushed | fs::publish_flags::keep_time |
                                    fs::publish_flags::keep_existing_mode;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_support::scratch_dir scratch;
        const std::string root = scratch.str();
        test_support::write_file(root + "/src", "source", 0640);
        const struct timespec t[2] = {{1500000000, 123456789}, {1500000000, 123456789}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, (root + "/src").c_str(), t, 0));
        test_support::write_file(root + "/old", "old", 0604);
        ASSERT_EQ(0, ::chmod((root + "/old").c_str(), 0604));
        const ino_t old_ino = test_support::lstat_of(root + "/old").st_ino;
        const std::string to = root + "/" + r.to;

        struct stat seen {};
        bool appeared = false;
        fault::plan plan;
        plan.no_unnamed_files = r.named;
        plan.before_call = [&](long, const fault::call_record&) {
            struct stat st;
            if (!appeared && ::lstat(to.c_str(), &st) == 0 && st.st_ino != old_ino) {
                appeared = true;
                seen = st;
            }
        };
        {
            const fault::armed armed(plan);
            if (r.copy)
                fs::copy_file_atomic(P(root + "/src"), P(to), r.mode, flags);
            else
                fs::write_file_atomic(P(to), "written", r.mode, flags);
        }
        EXPECT_EQ(0, sweep::count_calls("fsync"));
        ASSERT_TRUE(appeared);
        EXPECT_EQ(r.want_mode, seen.st_mode & 07777);
        if (r.copy) {
            EXPECT_EQ(1500000000, seen.st_mtim.tv_sec);
            EXPECT_EQ(123456789, seen.st_mtim.tv_nsec);
        }
        EXPECT_EQ(r.copy ? "source" : "written", test_support::read_file(to));
    }
}

// One flush of the whole file system: one syncfs, on a descriptor opened
// without blocking and closed again; a failure is reported with the path.
TEST(SyscallSweepPublishing, SyncFileSystemIsOneSyncfs) {
    test_support::scratch_dir scratch;
    basic_tree(scratch.str());
    for (const int err : {0, EIO}) {
        fault::plan plan;
        if (err != 0) {
            plan.always_fail = "syncfs";
            plan.always_err = err;
        }
        const int fds = test_support::count_open_fds();
        const outcome got = [&] {
            const fault::armed armed(plan);
            return sweep::run([&] {
                fs::sync_file_system(P(scratch.str() + "/dir"));
                return std::string("done");
            });
        }();
        EXPECT_EQ(1, sweep::count_calls("syncfs"));
        EXPECT_EQ(0, sweep::count_calls("fsync"));
        EXPECT_EQ(fds, test_support::count_open_fds());
        if (err == 0)
            EXPECT_EQ(got, answer("done"));
        else
            EXPECT_EQ(got, thrown("sync_file_system", scratch.str() + "/dir", err));
    }
}

} // namespace
