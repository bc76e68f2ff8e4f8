// The system-call sweep of write_file_atomic and copy_file_atomic in every way
// of publishing, the flushes on both sides of the publishing call, and
// targets that other processes make or move meanwhile. The tests these cases
// join live in syscall_sweep.cpp.

#include "fault_injection.hpp"
#include "filesystem/operations.hpp"
#include "own_fd_table.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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
    const char* to;      // relative to the root
    bool refused;        // no_replace onto an existing entry
    bool sparse = false; // root/file has holes (sparse_tree)
    fs::publish_flags flags = fs::publish_flags::none;

    std::string dir() const { // to's directory, as the injector records it
        const std::string t = to;
        const std::size_t slash = t.rfind('/');
        return slash == std::string::npos ? "." : t.substr(0, slash);
    }
    std::string content() const {
        return !copy ? "new content" : sparse ? sweep::sparse_content() : "hello";
    }
    // The descriptors closed before the publishing call: the source's, and
    // a named file's.
    int early_closes() const { return (copy ? 1 : 0) + (named ? 1 : 0); }
};

std::string publish_call(const publishing& p, const std::string& root) {
    if (p.flags != fs::publish_flags::none && p.copy)
        fs::copy_file_atomic(P(root + "/file"), P(root + "/" + p.to), p.mode, p.flags);
    else if (p.flags != fs::publish_flags::none)
        fs::write_file_atomic(P(root + "/" + p.to), p.content(), p.mode, p.flags);
    else if (p.copy)
        fs::copy_file_atomic(P(root + "/file"), P(root + "/" + p.to), p.mode);
    else
        fs::write_file_atomic(P(root + "/" + p.to), p.content(), p.mode);
    return "done";
}

// The same through the error& forms, which take the mode always.
std::string publish_call_err(const publishing& p, const std::string& root, fs::error& err) {
    if (p.flags != fs::publish_flags::none && p.copy)
        fs::copy_file_atomic(P(root + "/file"), P(root + "/" + p.to), p.mode, p.flags, err);
    else if (p.flags != fs::publish_flags::none)
        fs::write_file_atomic(P(root + "/" + p.to), p.content(), p.mode, p.flags, err);
    else if (p.copy)
        fs::copy_file_atomic(P(root + "/file"), P(root + "/" + p.to), p.mode, err);
    else
        fs::write_file_atomic(P(root + "/" + p.to), p.content(), p.mode, err);
    return err ? "" : "done";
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
    // The unnamed file's entry in the descriptor table in /proc: its number.
    const bool proc_entry =
        !f.rel.empty() && f.rel.find_first_not_of("0123456789") == std::string::npos;
    if (p.copy && ((f.fn == "stat" || f.fn == "open") && f.rel == "file"))
        return failed;
    if (f.fn == "fcntl" || (f.fn == "fstat" && p.copy && f.nth == 1)) // the source
        return failed;
    if (f.fn == "open" && f.rel == p.dir()) // for reading; else as a place only
        return f.err == EACCES ? goes_on : failed;
    if (f.fn == "openat" && f.rel == ".") // the unnamed file
        return is_errno(f.err, {EOPNOTSUPP, EISDIR, EINVAL}) ? goes_on : failed;
    // The steps that show that /proc names the unnamed file: without them,
    // the file is made with a name instead.
    if ((f.fn == "open" && f.rel == "/proc/thread-self/fd") || f.fn == "fstatfs" ||
        f.fn == "fstat" || (f.fn == "fstatat" && proc_entry))
        return goes_on;
    if (f.fn == "getrandom")
        return goes_on;
    // What the flags ask for, before the publishing call: the mode of the
    // file to be replaced (none there: the usual mode), the source's time.
    const std::string leaf = std::string(p.to).substr(std::string(p.to).rfind('/') + 1);
    if (f.fn == "fstatat" && p.flags != fs::publish_flags::none && f.rel == leaf)
        return f.err == ENOENT ? goes_on : failed;
    if (f.fn == "fchmod" || f.fn == "futimens")
        return failed;
    if (f.fn == "openat") // the named file, created exclusively
        return f.err == EEXIST ? goes_on : failed;
    // An interrupted transfer that moved nothing is made again.
    if (f.fn == "write" || f.fn == "read")
        return f.err == EINTR ? goes_on : failed;
    if (f.fn == "copy_file_range")
        return kernel_declines(f.err) || f.err == EINTR ? goes_on : failed;
    // Finding the source's data and holes; where the file system cannot
    // tell, the file is copied whole.
    if (f.fn == "lseek")
        return f.rel == "SEEK_DATA" && sweep::holes_unknown(f.err) ? goes_on : failed;
    if (f.fn == "ftruncate")
        return f.err == EINTR ? goes_on : failed;
    if (f.fn == "fsync")
        return f.nth == 1 ? failed : late;
    if (f.fn == "close") {
        if (f.nth <= p.early_closes())
            return failed;
        return p.refused ? goes_on : late;
    }
    if (f.fn == "linkat" && p.mode == fs::publish::replace && proc_entry) // to a temporary name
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
        {"copy_file_atomic_sparse", true, publish::no_replace, false, "copy", false, true},
        {"copy_file_atomic_flags", true, publish::replace, false, "dir/x", false, false,
         fs::publish_flags::unflushed | fs::publish_flags::keep_time |
             fs::publish_flags::keep_existing_mode},
        {"write_file_atomic_named_flags", false, publish::replace, true, "file", false, false,
         fs::publish_flags::unflushed | fs::publish_flags::keep_existing_mode},
    };
}

op_case publish_case(const publishing& p) {
    op_case c{
        p.name, p.sparse ? sweep::sparse_tree : basic_tree,
        [p](const std::string& root) { return publish_call(p, root); }, p.refused ? "" : "done",
        [p](const failure& f, const std::string& root) { return publish_failure(p, f, root); }};
    c.done = p.refused ? state_check(unchanged) : published(p);
    c.no_unnamed_files = p.named;
    c.call_err = [p](const std::string& root, fs::error& err) {
        return publish_call_err(p, root, err);
    };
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

// Without unnamed files, a symbolic link to a victim is planted under the
// temporary name that the next publication draws (the injector makes the
// random names the same in every run): the name is found taken and another
// drawn, so the link is never followed. The target is a new regular file;
// the victim and the planted link stay as they were; in both modes.
TEST(Races, PublishingNeverFollowsALinkPlantedUnderItsTemporaryName) {
    for (const fs::publish mode : {fs::publish::no_replace, fs::publish::replace}) {
        SCOPED_TRACE(mode == fs::publish::replace ? "replace" : "no_replace");
        test_support::scratch_dir scratch;
        const std::string victim = scratch / "victim";
        test_support::write_file(victim, "victim");
        const std::string to = scratch / "new";
        fault::plan plan;
        plan.no_unnamed_files = true;
        const auto publish = [&] {
            const fault::armed armed(plan);
            return sweep::run([&] {
                fs::write_file_atomic(P(to), "ours", mode);
                return std::string("done");
            });
        };
        ASSERT_EQ(publish(), answer("done"));
        std::string temp; // the first temporary name drawn
        for (const fault::call_record& c : fault::calls())
            if (temp.empty() && c.fn == "openat" && c.arg.rfind(".new.", 0) == 0)
                temp = c.arg;
        ASSERT_FALSE(temp.empty());
        ASSERT_EQ(0, ::unlink(to.c_str()));
        test_support::make_symlink(victim, scratch / temp);

        EXPECT_EQ(publish(), answer("done"));
        EXPECT_TRUE(S_ISREG(test_support::lstat_of(to).st_mode));
        EXPECT_EQ(test_support::read_file(to), "ours");
        EXPECT_EQ(test_support::read_file(victim), "victim");
        EXPECT_TRUE(S_ISLNK(test_support::lstat_of(scratch / temp).st_mode));
        EXPECT_EQ(listing(scratch.str()).size(), 5u) << "., .., victim, new and the link only";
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

// Every temporary name that publishing makes has the one documented shape:
// ".", the first 200 bytes of the target's name, ".", 12 characters from
// [0-9A-Za-z] and ".tmp"; the unnamed file that replace links under one as
// well as a named file.
TEST(SyscallSweepPublishing, TemporaryNamesHaveOneShape) {
    const std::string long_leaf(250, 'n');
    const struct {
        bool named;
        fs::publish mode;
    } ways[] = {{false, fs::publish::replace},
                {true, fs::publish::replace},
                {true, fs::publish::no_replace}};
    for (const auto& w : ways)
        for (const std::string& leaf : {std::string("settings.json"), long_leaf}) {
            SCOPED_TRACE(std::string(w.named ? "named" : "unnamed") + ", a name of " +
                         std::to_string(leaf.size()) + " bytes");
            test_support::scratch_dir scratch;
            fault::plan plan;
            plan.no_unnamed_files = w.named;
            {
                const fault::armed armed(plan);
                ASSERT_EQ(sweep::run([&] {
                              fs::write_file_atomic(P(scratch / leaf), "data", w.mode);
                              return std::string("done");
                          }),
                          answer("done"));
            }
            const std::string start = "." + leaf.substr(0, 200) + ".";
            const auto has_shape = [&](const std::string& name) {
                const std::size_t random_at = start.size();
                if (name.size() != random_at + 12 + 4 || name.compare(0, random_at, start) != 0 ||
                    name.compare(random_at + 12, 4, ".tmp") != 0)
                    return false;
                for (std::size_t i = random_at; i < random_at + 12; ++i)
                    if (!std::isalnum(static_cast<unsigned char>(name[i])))
                        return false;
                return true;
            };
            int temporary = 0;
            for (const fault::call_record& c : fault::calls())
                if ((c.fn == "openat" || c.fn == "renameat" || c.fn == "renameat2") &&
                    c.arg.size() > 1 && c.arg[0] == '.') {
                    ++temporary;
                    EXPECT_TRUE(has_shape(c.arg)) << c.arg;
                }
            EXPECT_GE(temporary, 1);
            EXPECT_EQ(listing(scratch.str()).size(), 3u) << "., .. and the target only";
        }
}

// The new file is flushed to storage before it is published, and its
// directory after: two fsyncs, one on each side of the publishing call, in
// every way of publishing.
TEST(SyscallSweepPublishing, FlushesTheFileBeforeAndTheDirectoryAfter) {
    for (const publishing& p : publications()) {
        // Unflushed publishing is counted in a test of its own.
        if (p.refused || (p.flags & fs::publish_flags::unflushed) != fs::publish_flags::none)
            continue;
        SCOPED_TRACE(p.name);
        test_support::scratch_dir scratch;
        (p.sparse ? sweep::sparse_tree : basic_tree)(scratch.str());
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

// The descriptor table that /proc names for the publishing thread is another
// thread's (the thread-group leader's, through the injector), whose entry
// under the unnamed file's number is that thread's own file: it is never
// published; the new file goes the named way instead, in both modes.
TEST(SyscallSweepPublishing, AProcTableOfAnotherThreadIsNotTrusted) {
    for (const fs::publish mode : {fs::publish::no_replace, fs::publish::replace}) {
        SCOPED_TRACE(mode == fs::publish::replace ? "replace" : "no_replace");
        test_support::scratch_dir scratch;
        const std::string other = scratch / "other";
        test_support::write_file(other, "theirs");
        const std::string to = scratch / "new";
        const int rc = test_support::run_with_own_fd_table(other, [&] {
            fault::plan plan;
            plan.open_from = "/proc/thread-self/fd";
            plan.open_to = "/proc/self/fd";
            outcome got;
            {
                const fault::armed armed(plan);
                got = sweep::run([&] {
                    fs::write_file_atomic(P(to), "ours", mode);
                    return std::string("done");
                });
            }
            bool named = false; // a temporary name was created
            for (const fault::call_record& c : fault::calls())
                named |= c.fn == "openat" && c.arg.rfind(".new.", 0) == 0;
            return got == answer("done") && named ? 0 : 1;
        });
        if (rc == test_support::cannot_unshare_fds)
            GTEST_SKIP() << "a thread cannot take a descriptor table of its own here";
        EXPECT_EQ(0, rc) << "not published under a temporary name";
        EXPECT_EQ(test_support::read_file(to), "ours");
        EXPECT_EQ(test_support::lstat_of(other).st_nlink, 1u);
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
