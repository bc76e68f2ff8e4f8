// Every system call an operation makes is made to fail in turn, with each
// error number that call can plausibly report. Each run checks the exception
// (or the answer) against the operation's failure rules, that no descriptor
// or directory stream is left open, and that the file system holds what the
// rules say: a failed step changes nothing, what was done before it stays.

#include "failing_new.hpp"
#include "fault_injection.hpp"
#include "filesystem/compound_operations.hpp"
#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::answer;
using sweep::as_success;
using sweep::base_plan;
using sweep::basic_tree;
using sweep::case_name;
using sweep::count_calls;
using sweep::current_umask;
using sweep::detected;
using sweep::expectation;
using sweep::failure;
using sweep::holds;
using sweep::is_errno;
using sweep::is_read;
using sweep::kernel_declines;
using sweep::listing;
using sweep::meanwhile;
using sweep::name_after;
using sweep::op_case;
using sweep::outcome;
using sweep::P;
using sweep::relative;
using sweep::snapshot;
using sweep::source_mode;
using sweep::state_check;
using sweep::SyscallSweep;
using sweep::text;
using sweep::thrown;
using sweep::unchanged;
using test_support::make_dir;

namespace {

// The error numbers each call is made to fail with.
const std::vector<int>& errors_for(const std::string& fn) {
    static const std::map<std::string, std::vector<int>> table = {
        {"stat", {EACCES, ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG, EIO, ENOMEM, EOVERFLOW}},
        {"lstat", {EACCES, ENOENT, ENOTDIR, ELOOP, EIO, ENOMEM}},
        {"fstat", {EIO, ENOMEM, EOVERFLOW}},
        {"fstatat", {EACCES, ENOENT, ENOTDIR, ELOOP, EIO, ENOMEM}},
        {"open", {EACCES, ENOENT, EEXIST, EISDIR, EMFILE, ENOSPC, EINTR, EROFS, ELOOP}},
        {"openat",
         {EACCES, ENOENT, ENOTDIR, ELOOP, EMFILE, ENOMEM, EINTR, EEXIST, ENOSPC, EISDIR, EOPNOTSUPP,
          EINVAL}},
        {"read", {EIO, EINTR, EISDIR, EAGAIN}},
        {"write", {EIO, ENOSPC, EINTR, EFBIG}},
        {"copy_file_range",
         {EIO, ENOSPC, EINTR, EFBIG, EXDEV, ENOSYS, EOPNOTSUPP, EINVAL, EPERM, ETXTBSY}},
        {"fsync", {EIO, ENOSPC, EDQUOT, EINTR, EROFS, EINVAL}},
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
    };
    static const std::vector<int> fallback = {EIO};
    const auto it = table.find(fn);
    return it == table.end() ? fallback : it->second;
}

// A failure while a directory iterator lists dir (rel "dir" of the root),
// where a complete listing answers done. A failed read names the directory
// with the entry read last, or with the placeholder "dummy" before the first.
std::optional<expectation> iteration_failure(const failure& f, const std::string& dir,
                                             const std::string& done) {
    if (f.fn == "opendir" && f.rel == "dir")
        return expectation{thrown("directory_iterator constructor", dir, f.err)};
    if (is_read(f.fn))
        return expectation{thrown("directory_iterator::operator++",
                                  dir + "/" + name_after(dir, f.nth - 1), f.err)};
    // No thread-safe reads: plain readdir does; a failed close of the
    // finished stream is nobody's business.
    if (f.fn == "sysconf" || f.fn == "closedir")
        return expectation{answer(done)};
    return std::nullopt;
}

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

// The existence test and the type test that start a recursive removal of
// dir, which removes count entries when nothing fails.
std::optional<expectation> removal_start(const failure& f, const std::string& dir,
                                         const std::string& count) {
    if (f.fn == "stat") // reported missing: not even a link, so nothing to do
        return is_errno(f.err, {ENOENT, ENOTDIR}) ? expectation{answer("0")}
                                                  : expectation{answer(count), as_success};
    return expectation{thrown("is_directory", dir, f.err)};
}

bool is_removal(const std::string& fn) {
    return fn == "remove" || fn == "unlink" || fn == "rmdir" || fn == "unlinkat";
}

// After a copy from root/file ("hello") that failed once bytes had been
// written: the target holds exactly those, with the source's permission bits
// less the umask; nothing else changed.
state_check partial_copy(std::size_t bytes) {
    return [bytes](const snapshot& before, const snapshot& after, const snapshot&) {
        return holds(before, after, "/copy", source_mode(before),
                     std::string("hello").substr(0, bytes));
    };
}

// ---- publishing whole files, and temporary directories --------------------------------------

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

// A new directory made by create_temp_directory: one entry more than
// before, a directory of mode 0700 named "tmp-" and 12 characters.
bool one_temporary_directory_more(const snapshot& before, const snapshot& after, const snapshot&) {
    if (after.size() != before.size() + 1)
        return false;
    for (const auto& entry : after)
        if (before.count(entry.first) == 0)
            return entry.first.size() == 1 + 4 + 12 && entry.first.compare(0, 5, "/tmp-") == 0 &&
                   entry.second == "dir " + std::to_string(0700 & ~current_umask());
    return false;
}

// Nothing appeared and nothing changed: some entries may be gone.
bool subset_of_before(const snapshot& before, const snapshot& after, const snapshot&) {
    for (const auto& entry : after) {
        const auto it = before.find(entry.first);
        if (it == before.end() || it->second != entry.second)
            return false;
    }
    return true;
}

// The working directory the program started in, read before any sweep arms
// the injector.
const std::string home = [] {
    char buf[4096];
    return std::string(::getcwd(buf, sizeof buf) != nullptr ? buf : "/");
}();

// Runs in another working directory for as long as it lives.
class in_directory {
public:
    explicit in_directory(const std::string& dir) {
        if (::chdir(dir.c_str()) != 0)
            throw std::runtime_error("cannot enter " + dir);
    }
    ~in_directory() {
        if (::chdir(home.c_str()) != 0)
            std::abort();
    }
    in_directory(const in_directory&) = delete;
    in_directory& operator=(const in_directory&) = delete;
};

// Reading the working directory: ERANGE only makes the buffer grow; any
// other failure is reported with an empty path.
std::optional<expectation> cwd_failure(const failure& f, const std::string&) {
    if (f.fn != "getcwd")
        return std::nullopt;
    if (f.err == ERANGE)
        return expectation{answer("cwd")};
    return expectation{thrown("current_path", "", f.err)};
}

// A query whose one stat failure is thrown as it is.
op_case stat_query(const char* name, const char* rel, std::string (*call)(const fs::path&),
                   const std::string& success) {
    return op_case{name, basic_tree,
                   [=](const std::string& root) { return call(P(root + "/" + rel)); }, success,
                   [=](const failure& f, const std::string& root) -> std::optional<expectation> {
                       if (f.fn != "stat" || f.rel != rel)
                           return std::nullopt;
                       return expectation{thrown(name, root + "/" + rel, f.err)};
                   }};
}

std::vector<op_case> cases() {
    std::vector<op_case> v;

    v.push_back({"exists", basic_tree,
                 [](const std::string& root) { return text(fs::exists(P(root + "/file"))); },
                 "true",
                 [](const failure& f, const std::string&) -> std::optional<expectation> {
                     if (f.fn != "stat" || f.rel != "file")
                         return std::nullopt;
                     // Only these two numbers say the entry is not there.
                     return expectation{answer(text(!is_errno(f.err, {ENOENT, ENOTDIR})))};
                 }});

    v.push_back(
        {"symbolic_link_exists", basic_tree,
         [](const std::string& root) { return text(fs::symbolic_link_exists(P(root + "/link"))); },
         "true",
         [](const failure& f, const std::string&) -> std::optional<expectation> {
             if (f.fn != "lstat" || f.rel != "link")
                 return std::nullopt;
             return expectation{answer("false")};
         }});

    v.push_back(stat_query(
        "is_directory", "dir", [](const fs::path& p) { return text(fs::is_directory(p)); },
        "true"));
    v.push_back(stat_query(
        "file_size", "file", [](const fs::path& p) { return std::to_string(fs::file_size(p)); },
        "5"));
    v.push_back(stat_query(
        "last_write_time", "file",
        [](const fs::path& p) { return std::to_string(fs::last_write_time(p)); },
        std::to_string(sweep::fixture_time)));

    // One of the two records missing answers false; the both-failing case
    // has a test of its own below.
    v.push_back({"equivalent", basic_tree,
                 [](const std::string& root) {
                     return text(fs::equivalent(P(root + "/file"), P(root + "/link")));
                 },
                 "true",
                 [](const failure& f, const std::string&) -> std::optional<expectation> {
                     if (f.fn != "stat" || (f.rel != "file" && f.rel != "link"))
                         return std::nullopt;
                     return expectation{answer("false")};
                 }});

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

    // dir exists, dir/a and dir/a/b are created top down.
    v.push_back(
        {"create_directories", basic_tree,
         [](const std::string& root) { return text(fs::create_directories(P(root + "/dir/a/b"))); },
         "true",
         [](const failure& f, const std::string& root) -> std::optional<expectation> {
             const bool gone = is_errno(f.err, {ENOENT, ENOTDIR});
             if (f.fn == "stat" && (f.rel == "dir/a/b" || f.rel == "dir/a")) {
                 // The existence test of a missing directory: another number
                 // than these two means "exists", and its type test then fails.
                 if (gone)
                     return expectation{answer("true"), as_success};
                 return expectation{thrown("is_directory", root + "/" + f.rel, ENOENT)};
             }
             if (f.fn == "stat" && f.rel == "dir" && f.nth == 1) {
                 // dir reported missing: the recursion goes one level up and
                 // then finds dir there after all when creating it.
                 return expectation{answer("true"), as_success};
             }
             if (f.fn == "stat" && f.rel == "dir" && f.nth == 2)
                 return expectation{thrown("is_directory", root + "/dir", f.err)};
             if (f.fn == "mkdir" && (f.rel == "dir/a" || f.rel == "dir/a/b")) {
                 const std::string p = root + "/" + f.rel;
                 expectation e{f.err == EEXIST ? thrown("is_directory", p, ENOENT)
                                               : thrown("create_directory", p, f.err)};
                 if (f.rel == "dir/a/b") // dir/a was made first and stays
                     e.state = [](const snapshot& before, const snapshot& after, const snapshot&) {
                         snapshot s = before;
                         s["/dir/a"] = after.count("/dir/a") ? after.at("/dir/a") : "missing";
                         return after == s && after.at("/dir/a").rfind("dir ", 0) == 0;
                     };
                 return e;
             }
             return std::nullopt;
         }});

    // ---- modifying operations --------------------------------------------------------

    // A file that is there: the existence test, then the removal.
    v.push_back({"remove", basic_tree,
                 [](const std::string& root) { return text(fs::remove(P(root + "/file"))); },
                 "true",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if (f.fn == "stat" && f.rel == "file") {
                         // Reported missing: the link test then finds a plain
                         // file, so there is nothing to remove.
                         if (is_errno(f.err, {ENOENT, ENOTDIR}))
                             return expectation{answer("false")};
                         return expectation{answer("true"), as_success};
                     }
                     if (is_removal(f.fn) && f.rel == "file")
                         return expectation{
                             thrown("remove", root + "/file", f.err == EEXIST ? ENOTEMPTY : f.err)};
                     return std::nullopt;
                 }});

    // A dangling link: missing by the existence test, found by the link test.
    v.push_back({"remove_dangling_link",
                 [](const std::string& root) {
                     basic_tree(root);
                     test_support::make_symlink("nowhere", root + "/dangling");
                 },
                 [](const std::string& root) { return text(fs::remove(P(root + "/dangling"))); },
                 "true",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if (f.fn == "stat" && f.rel == "dangling")
                         return expectation{answer("true"), as_success};
                     if (f.fn == "lstat" && f.rel == "dangling")
                         return expectation{answer("false")};
                     if (is_removal(f.fn) && f.rel == "dangling")
                         return expectation{thrown("remove", root + "/dangling",
                                                   f.err == EEXIST ? ENOTEMPTY : f.err)};
                     return std::nullopt;
                 }});

    // The target's existence test, then the rename. A target whose status
    // cannot be read counts as existing and is refused, with an unspecified
    // error number.
    v.push_back({"rename", basic_tree,
                 [](const std::string& root) {
                     fs::rename(P(root + "/file"), P(root + "/moved"));
                     return std::string("done");
                 },
                 "done",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     const std::string from = root + "/file";
                     const std::string to = root + "/moved";
                     if (f.fn == "stat" && f.rel == "moved") {
                         if (is_errno(f.err, {ENOENT, ENOTDIR}))
                             return expectation{answer("done"), as_success};
                         outcome o = thrown("rename", from, to, f.err);
                         o.any_sys = true;
                         return expectation{o};
                     }
                     if (f.fn == "renameat2" && f.rel == "file" &&
                         is_errno(f.err, {EINVAL, ENOSYS})) // no such flag here: plain rename
                         return expectation{answer("done"), as_success};
                     if ((f.fn == "rename" || f.fn == "renameat" || f.fn == "renameat2") &&
                         f.rel == "file")
                         return expectation{thrown("rename", from, to, f.err)};
                     return std::nullopt;
                 }});

    // Onto a dangling link: the no-replace rename finds it, the two entries
    // are exchanged, and the link that came back to the source's name is
    // removed. A failure before the exchange changes nothing; after it, the
    // entries are exchanged back.
    v.push_back({"rename_onto_dangling_link",
                 [](const std::string& root) {
                     basic_tree(root);
                     test_support::make_symlink("nowhere", root + "/moved");
                 },
                 [](const std::string& root) {
                     fs::rename(P(root + "/file"), P(root + "/moved"));
                     return std::string("done");
                 },
                 "done",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     const std::string from = root + "/file";
                     const std::string to = root + "/moved";
                     const expectation done{answer("done"), as_success};
                     const bool gone = is_errno(f.err, {ENOENT, ENOTDIR});
                     if (f.fn == "stat" && f.rel == "moved") {
                         // The existence tests, of rename and after the
                         // no-replace rename: only a missing entry goes on.
                         if (gone)
                             return done;
                         outcome o = thrown("rename", from, to, f.err);
                         o.any_sys = f.nth == 1;
                         if (f.nth == 2)
                             o = thrown("rename", from, to, EEXIST);
                         return expectation{o};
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
        if (!kernel) {
            v.back().always_fail = "copy_file_range";
            v.back().always_err = EXDEV;
        }
    }

    // Publishing whole files: every way, and the refusals of no_replace.
    for (const publishing& p : publications())
        v.push_back(publish_case(p));

    // A new directory: a name that is taken is drawn again, and a failing
    // random source is made up for; any other failure makes nothing.
    v.push_back({"create_temp_directory", basic_tree,
                 [](const std::string& root) {
                     const std::string made = fs::create_temp_directory(P(root), "tmp-").string();
                     // Its type and mode are checked in the snapshot.
                     const bool ok = made.size() == root.size() + 1 + 4 + 12 &&
                                     made.compare(0, root.size() + 5, root + "/tmp-") == 0;
                     return std::string(ok ? "made" : "wrong: " + made);
                 },
                 "made",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     const expectation made{answer("made"), one_temporary_directory_more};
                     if (f.fn == "getrandom" || (f.fn == "mkdir" && f.err == EEXIST))
                         return made;
                     if (f.fn == "mkdir")
                         return expectation{thrown("create_temp_directory", root, f.err)};
                     return std::nullopt;
                 },
                 false, one_temporary_directory_more});

    // TMPDIR names root/dir; when its status cannot be read, "/tmp".
    v.push_back({"temp_directory_path", basic_tree,
                 [](const std::string& root) {
                     const char* const old = std::getenv("TMPDIR");
                     const std::string saved = old != nullptr ? old : "";
                     ::setenv("TMPDIR", (root + "/dir").c_str(), 1);
                     const std::string got = fs::temp_directory_path().string();
                     if (old != nullptr)
                         ::setenv("TMPDIR", saved.c_str(), 1);
                     else
                         ::unsetenv("TMPDIR");
                     return got == root + "/dir" ? std::string("TMPDIR") : got;
                 },
                 "TMPDIR",
                 [](const failure& f, const std::string&) -> std::optional<expectation> {
                     if (f.fn != "stat" || f.rel != "dir")
                         return std::nullopt;
                     return expectation{answer("/tmp")};
                 }});

    // ---- directory iteration -------------------------------------------------------------

    // dir holds x only.
    v.push_back({"directory_iterator", basic_tree,
                 [](const std::string& root) {
                     std::string names;
                     for (fs::directory_iterator it(P(root + "/dir")), end; it != end; ++it)
                         names += it->leaf() + ";";
                     return names;
                 },
                 "x;",
                 [](const failure& f, const std::string& root) {
                     return iteration_failure(f, root + "/dir", "x;");
                 }});
    v.push_back(v.back());
    v.back().name = "directory_iterator_plain_readdir";
    v.back().plain_readdir = true;

    // ---- emptiness test and recursive removal ----------------------------------------------

    v.push_back({"is_empty", basic_tree,
                 [](const std::string& root) { return text(fs::is_empty(P(root + "/dir"))); },
                 "false",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if (f.fn == "stat" && f.rel == "dir")
                         return std::optional<expectation>(
                             expectation{thrown("is_empty", root + "/dir", f.err)});
                     return iteration_failure(f, root + "/dir", "false");
                 }});

    // dir holds x: x is removed first, then dir. What was removed before a
    // failure stays removed.
    v.push_back(
        {"remove_all", basic_tree,
         [](const std::string& root) { return std::to_string(fs::remove_all(P(root + "/dir"))); },
         "2",
         [](const failure& f, const std::string& root) -> std::optional<expectation> {
             const std::string dir = root + "/dir";
             if ((f.fn == "stat" || f.fn == "lstat") && f.rel == "dir")
                 return removal_start(f, dir, "2");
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
             if ((f.fn == "stat" || f.fn == "lstat") && f.rel == "dir")
                 return removal_start(f, dir, "4");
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

    // ---- links, permissions and times in nanoseconds ----------------------------------------

    // A new link root/new -> "file": a refused call makes nothing.
    v.push_back({"create_symlink", basic_tree,
                 [](const std::string& root) {
                     fs::create_symlink(P("file"), P(root + "/new"));
                     return std::string("done");
                 },
                 "done",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if ((f.fn != "symlink" && f.fn != "symlinkat") || f.rel != "new")
                         return std::nullopt;
                     return expectation{thrown("create_symlink", "file", root + "/new", f.err)};
                 }});

    // root/link -> "file" fits the first buffer; a text of 300 bytes needs
    // three reads of the link, in buffers of 128, 256 and 512 bytes, and a
    // failure of any of them is reported as it is.
    const auto read_link_failure = [](const char* rel) {
        return [rel](const failure& f, const std::string& root) -> std::optional<expectation> {
            if ((f.fn != "readlink" && f.fn != "readlinkat") || f.rel != rel)
                return std::nullopt;
            return expectation{thrown("read_symlink", root + "/" + rel, f.err)};
        };
    };
    v.push_back(
        {"read_symlink", basic_tree,
         [](const std::string& root) { return fs::read_symlink(P(root + "/link")).string(); },
         "file", read_link_failure("link")});
    const std::string long_text = std::string(299, 'x') + "y";
    v.push_back(
        {"read_symlink_long",
         [=](const std::string& root) {
             basic_tree(root);
             test_support::make_symlink(long_text, root + "/long");
         },
         [](const std::string& root) { return fs::read_symlink(P(root + "/long")).string(); },
         long_text, read_link_failure("long")});

    v.push_back({"create_hard_link", basic_tree,
                 [](const std::string& root) {
                     fs::create_hard_link(P(root + "/file"), P(root + "/hard"));
                     return std::string("done");
                 },
                 "done",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if ((f.fn != "link" && f.fn != "linkat") || f.rel != "file")
                         return std::nullopt;
                     return expectation{
                         thrown("create_hard_link", root + "/file", root + "/hard", f.err)};
                 }});

    // The snapshot holds the mode: a refused call leaves it as it was.
    v.push_back({"permissions", basic_tree,
                 [](const std::string& root) {
                     fs::permissions(P(root + "/file"), 0600);
                     return std::string("done");
                 },
                 "done",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if ((f.fn != "chmod" && f.fn != "fchmodat") || f.rel != "file")
                         return std::nullopt;
                     return expectation{thrown("permissions", root + "/file", f.err)};
                 }});

    v.push_back({"last_write_time_ns", basic_tree,
                 [](const std::string& root) {
                     return std::to_string(fs::last_write_time_ns(P(root + "/file")));
                 },
                 std::to_string(sweep::fixture_time * std::int64_t{1000000000}),
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if (f.fn != "stat" || f.rel != "file")
                         return std::nullopt;
                     return expectation{thrown("last_write_time", root + "/file", f.err)};
                 }});

    // One call, and no status read before it.
    v.push_back({"last_write_time_ns_set", basic_tree,
                 [](const std::string& root) {
                     fs::last_write_time_ns(
                         P(root + "/file"),
                         (sweep::fixture_time + 1000) * std::int64_t{1000000000} + 123);
                     return std::string("done");
                 },
                 "done",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if (f.fn != "utimensat" || f.rel != "file")
                         return std::nullopt;
                     return expectation{thrown("last_write_time", root + "/file", f.err)};
                 }});

    // ---- working directory -------------------------------------------------------------------
    // Run inside the fixture, whose path needs more than the first 32 bytes.
    v.push_back({"current_path", basic_tree,
                 [](const std::string& root) {
                     const in_directory cd(root);
                     const std::string p = fs::current_path().string();
                     return p == root ? std::string("cwd") : p;
                 },
                 "cwd", cwd_failure});
    v.push_back({"system_complete", basic_tree,
                 [](const std::string& root) {
                     const in_directory cd(root);
                     const std::string p = fs::system_complete(fs::path("rel")).string();
                     return p == root + "/rel" ? std::string("cwd") : p;
                 },
                 "cwd", cwd_failure});

    return v;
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

// Runs the case once with no failure, armed so that its calls are recorded.
outcome clean_run(const op_case& c, const std::string& root) {
    const fault::plan plan = base_plan(c);
    const fault::armed armed(plan);
    return sweep::run([&] { return c.call(root); });
}

outcome faulty_run(const op_case& c, const std::string& root, const fault::plan& plan) {
    const fault::armed armed(plan);
    return sweep::run([&] { return c.call(root); });
}

TEST_P(SyscallSweep, EveryFailingCallIsReportedAndCleanedUp) {
    const op_case& c = GetParam();
    test_support::scratch_dir scratch;

    // A clean run: the answer, the calls made, and the state it leaves.
    // Fixture names of one length, so that the working directory's text is
    // as long in every run.
    const std::string clean = fixture(scratch, "c000000", c);
    const snapshot fresh = sweep::take_snapshot(clean);
    const int fds = test_support::count_open_fds();
    outcome got = clean_run(c, clean);
    const std::vector<fault::call_record> calls = fault::calls();
    const snapshot success = sweep::take_snapshot(clean);
    if (!c.success.empty()) {
        ASSERT_EQ(got, answer(c.success));
    }
    ASSERT_EQ(test_support::count_open_fds(), fds);
    ASSERT_FALSE(calls.empty());
    if (c.done) {
        ASSERT_TRUE(c.done(fresh, success, success)) << "the clean run left the wrong state";
    }

    std::map<std::pair<std::string, std::string>, int> seen;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string rel = relative(calls[i].arg, clean);
        const int nth = ++seen[{calls[i].fn, rel}];
        for (const int err : errors_for(calls[i].fn)) {
            SCOPED_TRACE("call " + std::to_string(i + 1) + " " + calls[i].fn + "(" + rel + ") #" +
                         std::to_string(nth) + " fails with " + std::strerror(err));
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
            got = faulty_run(c, root, plan);
            // The failed call must be the one the clean run made at that
            // place (the fixture lists its entries in the same order).
            EXPECT_EQ(fault::failed_calls(), 1) << "the calls differ from the clean run";
            ASSERT_GT(fault::calls().size(), i);
            EXPECT_EQ(fault::calls()[i].fn, calls[i].fn);
            EXPECT_EQ(relative(fault::calls()[i].arg, root), rel);
            if (!want) {
                ADD_FAILURE() << "unexpected call " << calls[i].fn << "(" << calls[i].arg << ")";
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

// From one call on, every call fails: whatever the operation reports, it is
// one of its own exceptions or answers, and nothing is left open.
TEST_P(SyscallSweep, EveryLaterCallFailingLeavesNothingOpen) {
    const op_case& c = GetParam();
    test_support::scratch_dir scratch;
    clean_run(c, fixture(scratch, "c000000", c));
    const std::size_t n = fault::calls().size();
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("calls from " + std::to_string(i + 1) + " on fail with EIO");
        const std::string root = fixture(scratch, numbered('p', i), c);
        const int open_before = test_support::count_open_fds();
        fault::plan plan = base_plan(c);
        plan.fail_at = static_cast<long>(i) + 1;
        plan.err = EIO;
        plan.from_then_on = true;
        const outcome got = faulty_run(c, root, plan);
        EXPECT_NE(got.kind, outcome::other_exception) << got;
        if (got.kind == outcome::fs_error) {
            EXPECT_EQ(got.who.rfind("ketra::filesystem::", 0), 0u) << got;
            EXPECT_EQ(got.code, got.sys ? sweep::classify(got.sys) : got.code) << got;
        }
        EXPECT_EQ(test_support::count_open_fds(), open_before) << "a descriptor leaked";
        test_support::scratch_dir::remove_tree(root);
    }
}

// Runs the case with its call number i (from 0) failing with err; from that
// call on, allocations fail from the fail_from-th on (0: none), and those
// that succeed set errno to errno_on_success (0: left alone).
outcome run_with_allocator(const op_case& c, const std::string& root, std::size_t i, int err,
                           long fail_from, int errno_on_success) {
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
    return sweep::run([&] {
        struct allocator_back {
            ~allocator_back() {
                failing_new::close_window();
                failing_new::reset(0);
                failing_new::set_errno_on_success(0);
            }
        } back;
        return c.call(root);
    });
}

// Memory runs out at the moment a call fails, so that building the report
// needs memory that is not there: either std::bad_alloc comes out, or the
// failure's own exception without its record (empty who, paths and message,
// but its error number and classification); an answer that needs no report
// may still be given. Nothing stays open, nothing leaks.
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
        const std::string root = fixture(scratch, numbered('m', i), c);
        const std::string rel = relative(calls[i].arg, clean);
        const int nth = ++seen[{calls[i].fn, rel}];
        SCOPED_TRACE("call " + std::to_string(i + 1) + " " + calls[i].fn + "(" + rel +
                     ") fails with " + std::strerror(err) + ", and so does every allocation");
        const std::optional<expectation> want = c.expect(failure{calls[i].fn, rel, nth, err}, root);
        ASSERT_TRUE(want);
        const int open_before = test_support::count_open_fds();
        const outcome got = run_with_allocator(c, root, i, err, 1, 0);
        const outcome& w = want->result;
        const bool bad_alloc =
            got.kind == outcome::other_exception && got.value == "std::exception: std::bad_alloc";
        if (w.kind == outcome::fs_error && got.kind == outcome::fs_error && got.who.empty()) {
            EXPECT_EQ(got.what, "");
            EXPECT_EQ(got.path1, "");
            EXPECT_EQ(got.path2, "");
            if (!w.any_sys) {
                EXPECT_EQ(got.sys, w.sys);
                EXPECT_EQ(got.code, w.code);
            }
        } else {
            EXPECT_TRUE(bad_alloc || got == w) << got;
        }
        EXPECT_EQ(test_support::count_open_fds(), open_before) << "a descriptor leaked";
        test_support::scratch_dir::remove_tree(root);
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
            const int other = err == ENOMEM ? EAGAIN : ENOMEM;
            SCOPED_TRACE("call " + std::to_string(i + 1) + " " + calls[i].fn + "(" + rel +
                         ") fails with " + std::strerror(err) +
                         ", and every allocation after it sets errno to " + std::strerror(other));
            const std::string root =
                fixture(scratch, numbered('e', i * 1000 + static_cast<std::size_t>(err)), c);
            const std::optional<expectation> want =
                c.expect(failure{calls[i].fn, rel, nth, err}, root);
            ASSERT_TRUE(want);
            EXPECT_EQ(run_with_allocator(c, root, i, err, 0, other), want->result);
            test_support::scratch_dir::remove_tree(root);
        }
    }
    failing_new::exempt = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Operations, SyscallSweep, ::testing::ValuesIn(cases()), case_name);

// Both records of equivalent unreadable: the first call's number is thrown,
// naming the first path only.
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

} // namespace

namespace {

// The first reading of the initial path fails and leaves it unset; the next
// call reads it; from then on it is the same object and no call reads the
// working directory again, wherever that is now.
TEST(SyscallSweepInitialPath, AFailedFirstReadIsRetriedAndASuccessIsKept) {
    test_support::scratch_dir scratch;
    const int rc = test_support::run_in_child([&] {
        fault::plan once;
        once.fail_at = 1;
        once.err = EACCES;
        outcome first;
        {
            const fault::armed armed(once);
            first = sweep::run([] { return fs::initial_path().string(); });
        }
        if (!(first == thrown("current_path", "", EACCES)))
            return 1;
        const fs::path* kept = nullptr;
        {
            const fault::armed armed;
            kept = &fs::initial_path();
        }
        if (kept->string() != home || fault::calls().empty())
            return 2;
        const in_directory cd(scratch.str());
        fault::plan all;
        all.fail_at = 1;
        all.err = EIO;
        all.from_then_on = true;
        const fault::armed armed(all);
        return &fs::initial_path() == kept && fault::calls().empty() ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace

// ---- another process at work between two calls ----------------------------------------------

namespace {

// The two status records of equivalent are read at two moments: a change of
// the file between them makes its two names unequal.
TEST(Races, EquivalentSeesAChangeBetweenItsTwoReads) {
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
        test_support::scratch_dir scratch;
        basic_tree(scratch.str());
        ASSERT_EQ(::link((scratch / "file").c_str(), (scratch / "hard").c_str()), 0);
        const fs::path a = P(scratch / "file");
        const fs::path b = P(scratch / "hard");
        EXPECT_TRUE(fs::equivalent(a, b));
        EXPECT_EQ(meanwhile(
                      scratch.str(), "stat", "hard", [&] { change.second(scratch / "file"); },
                      [&] { return text(fs::equivalent(a, b)); }),
                  answer("false"));
    }
}

TEST(Races, EquivalentOfEntriesOnTwoFileSystems) {
    struct stat st;
    if (::stat("/proc", &st) != 0)
        GTEST_SKIP() << "no /proc";
    test_support::scratch_dir scratch;
    basic_tree(scratch.str());
    EXPECT_FALSE(fs::equivalent(P(scratch / "file"), P("/proc")));
}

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
    const mode_t mask = ::umask(0);
    ::umask(mask);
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

// The directory is created by someone else between the existence test and
// the creation: create_directory answers false, the chain still true.
TEST(Races, CreateDirectoriesWhenTheDirectoryAppearsMeanwhile) {
    test_support::scratch_dir scratch;
    basic_tree(scratch.str());
    const std::string p = scratch / "dir/a";
    EXPECT_EQ(meanwhile(
                  scratch.str(), "mkdir", "dir/a", [&] { make_dir(p); },
                  [&] { return text(fs::create_directories(P(p))); }),
              answer("true"));
    EXPECT_TRUE(test_support::lexists(p));
}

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

} // namespace

namespace {

// A failed read leaves the iterator as it was: it still names the entry read
// last, and advancing it again goes on with the entries not yet read.
TEST(SyscallSweepIterator, AfterAFailedReadIterationGoesOn) {
    test_support::scratch_dir scratch;
    for (const char* name : {"a", "b", "c"})
        test_support::write_file(scratch / name);
    const fs::directory_iterator end;
    for (int failing = 1; failing <= 3; ++failing) { // the third advance reaches the end
        SCOPED_TRACE("advance " + std::to_string(failing) + " fails");
        fs::directory_iterator it(P(scratch.str()));
        const int fds = test_support::count_open_fds();
        std::set<std::string> names = {it->leaf()};
        for (int advance = 1; it != end; ++advance) {
            if (advance != failing) {
                ++it;
            } else {
                const std::string held = it->string();
                fault::plan plan;
                plan.fail_at = 2; // the read after the question about thread-safe reads
                plan.err = EIO;
                const outcome got = [&] {
                    const fault::armed armed(plan);
                    return sweep::run([&] {
                        ++it;
                        return std::string("advanced");
                    });
                }();
                ASSERT_EQ(fault::calls().size(), 2u);
                EXPECT_TRUE(is_read(fault::calls()[1].fn));
                EXPECT_EQ(got, thrown("directory_iterator::operator++", held, EIO));
                ASSERT_NE(it, end);
                EXPECT_EQ(it->string(), held);
                EXPECT_EQ(test_support::count_open_fds(), fds);
                ++it; // the read that failed is made again
            }
            if (it != end)
                names.insert(it->leaf());
        }
        EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c"}));
    }
}

} // namespace

// ---- copying and publishing: the ways of the bytes, the flushes, the names ------------------

namespace {

// Content of the given size that differs from block to block.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7 + i / 32768) & 0xff);
    return s;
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

// Names that are all taken: create_temp_directory draws a bounded number of
// them, then reports EEXIST, having made nothing.
TEST(SyscallSweepTempDirectory, GivesUpWhenNameAfterNameIsTaken) {
    test_support::scratch_dir scratch;
    fault::plan plan;
    plan.always_fail = "mkdir";
    plan.always_err = EEXIST;
    const outcome got = [&] {
        const fault::armed armed(plan);
        return sweep::run(
            [&] { return fs::create_temp_directory(P(scratch.str()), "t").string(); });
    }();
    EXPECT_EQ(got, thrown("create_temp_directory", scratch.str(), EEXIST));
    EXPECT_EQ(count_calls("mkdir"), 64);
    std::set<std::string> names;
    for (const fault::call_record& c : fault::calls())
        if (c.fn == "mkdir")
            names.insert(c.arg);
    EXPECT_GT(names.size(), 1u);
    EXPECT_TRUE(listing(scratch.str()).size() == 2) << "only . and ..";
}

} // namespace
