// Operations on the file system of a POSIX host: status queries, modifying
// operations, links, permissions and times, directory iteration, recursive
// removal and the working directory.
//
// Contract: every path reaches the system through sys::with_name (a text
// holding a NUL byte never does); every failure is reported with the
// operation's who string (sys::who), its paths and the errno of the failing
// call, read before anything else can change it; nothing is overwritten
// unless the caller asks; every descriptor and stream is owned, and released
// on every way out.
//
// How an operation is written (every operation of the library follows it):
// - once, in its non-throwing form R op(args..., error& err) noexcept. On
//   success it clears err and returns the answer; on failure it reports into
//   err (sys::fail, or sys::fail_errno on the line after the failing call)
//   exactly what the throwing form throws, and returns R's default value.
// - Where it builds a path or a buffer it catches std::bad_alloc and reports
//   sys::no_memory(err): nothing leaves it.
// - The throwing form is an exported one-line wrapper (its released symbol
//   stays defined, and a fix in the one body reaches both forms):
//       R op(args...) { return raising([&](error& err) { return op(args..., err); }); }
//   raising() throws what err holds, exhausted memory as std::bad_alloc, as
//   the throwing forms always have.
// - Who strings come from who.hpp; stat and lstat of a path, "means not
//   found", the directory reader, the copy kernel and the conversions of
//   times from system.hpp (their bodies in system.cpp).

#include "detail.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/path.hpp"
#include "report.hpp"
#include "system.hpp"
#include "who.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <utime.h>
#include <vector>

namespace ketra {
namespace filesystem {

namespace {

using sys::lstat_path;
using sys::raising;
using sys::restarting;
using sys::stat_path;
using sys::unique_fd;
using sys::with_name;
namespace who = sys::who;

const char* const remove_who = who::remove;

using sys::removal_error;

} // namespace

// ==== status queries ==========================================================

bool possible_large_file_size_support() {
    return true;
}

bool exists(const path& ph, error& err) noexcept {
    err.clear();
    struct stat st;
    if (stat_path(ph, st))
        return true;
    // Any failure but one saying that nothing is there (no permission to
    // search, a loop of links) means that the entry may be.
    return !sys::means_not_found(detail::system_error_code());
}

bool exists(const path& ph) {
    return raising([&](error& err) { return exists(ph, err); });
}

bool symbolic_link_exists(const path& ph, error& err) noexcept {
    err.clear();
    struct stat st;
    return lstat_path(ph, st) && S_ISLNK(st.st_mode);
}

bool symbolic_link_exists(const path& ph) {
    return raising([&](error& err) { return symbolic_link_exists(ph, err); });
}

bool is_directory(const path& ph, error& err) noexcept {
    struct stat st;
    return sys::stat_or_fail(who::is_directory, ph, st, err) && S_ISDIR(st.st_mode);
}

bool is_directory(const path& ph) {
    return raising([&](error& err) { return is_directory(ph, err); });
}

std::int64_t file_size(const path& ph, error& err) noexcept {
    struct stat st;
    if (!sys::stat_or_fail(who::file_size, ph, st, err))
        return 0;
    if (S_ISDIR(st.st_mode)) {
        sys::fail(err, who::file_size, ph, "invalid: is a directory", is_a_directory);
        return 0;
    }
    return st.st_size;
}

std::int64_t file_size(const path& ph) {
    return raising([&](error& err) { return file_size(ph, err); });
}

std::time_t last_write_time(const path& ph, error& err) noexcept {
    struct stat st;
    return sys::stat_or_fail(who::last_write_time, ph, st, err) ? st.st_mtime : 0;
}

std::time_t last_write_time(const path& ph) {
    return raising([&](error& err) { return last_write_time(ph, err); });
}

bool equivalent(const path& ph1, const path& ph2, error& err) noexcept {
    struct stat st1;
    struct stat st2;
    const bool ok1 = stat_path(ph1, st1);
    const int err1 = ok1 ? 0 : detail::system_error_code(); // before the second call
    const bool ok2 = stat_path(ph2, st2);
    if (!ok1 && !ok2) {
        sys::fail(err, who::equivalent, ph1, err1);
        return false;
    }
    err.clear();
    return ok1 && ok2 && st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino &&
           st1.st_size == st2.st_size && st1.st_mtime == st2.st_mtime;
}

bool equivalent(const path& ph1, const path& ph2) {
    return raising([&](error& err) { return equivalent(ph1, ph2, err); });
}

namespace {

// The status record that read (stat_path or lstat_path) gives for ph: of
// type not_found when nothing is there, a default record with the failure
// reported into err under who when it cannot be read for another reason.
file_status status_by(bool (*read)(const path&, struct stat&) noexcept, const char* who,
                      const path& ph, error& err) noexcept {
    struct stat st;
    if (read(ph, st)) {
        err.clear();
        return sys::status_of(st);
    }
    const int e = detail::system_error_code();
    if (sys::means_not_found(e))
        err.clear();
    else
        sys::fail(err, who, ph, e);
    return file_status();
}

} // namespace

file_status status(const path& ph, error& err) noexcept {
    return status_by(stat_path, who::status, ph, err);
}

file_status status(const path& ph) {
    return raising([&](error& err) { return status(ph, err); });
}

file_status symlink_status(const path& ph, error& err) noexcept {
    return status_by(lstat_path, who::symlink_status, ph, err);
}

file_status symlink_status(const path& ph) {
    return raising([&](error& err) { return symlink_status(ph, err); });
}

// ==== modifying operations ======================================================

bool create_directory(const path& ph, error& err) noexcept {
    if (with_name(ph, -1, [](const char* name) {
            return ::mkdir(name, S_IRWXU | S_IRWXG | S_IRWXO);
        }) == 0) {
        err.clear();
        return true;
    }
    const int e = detail::system_error_code();
    if (e != EEXIST) {
        sys::fail(err, who::create_directory, ph, e);
        return false;
    }
    // Something is there already: fine when it is a directory. A failure of
    // is_directory (a dangling link) is reported as it is.
    if (is_directory(ph, err) || err)
        return false;
    sys::fail(err, who::create_directory, ph, "path exists and is not a directory",
              not_a_directory);
    return false;
}

bool create_directory(const path& ph) {
    return raising([&](error& err) { return create_directory(ph, err); });
}

namespace {

#if defined(__linux__) && defined(RENAME_NOREPLACE)
// renameat2 on two paths with the given flags; errno is left as the call set
// it.
int rename_with_flags(const path& from, const path& to, unsigned flags) {
    return sys::with_names(from, to, -1, [flags](const char* a, const char* b) {
        return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, flags);
    });
}

// Whether two status records of symbolic links describe the same link. An
// entry made in the place of a removed one may be given its inode number
// again at once, so the type, the text's length and the time of making are
// compared too.
bool same_link(const struct stat& a, const struct stat& b) {
    return S_ISLNK(a.st_mode) && S_ISLNK(b.st_mode) && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Renames from onto to, where to was seen as the dangling symbolic link
// described by link, without replacing anything that appears at to
// meanwhile: the two entries are exchanged in one step, and what came back
// to from's name is removed only when it is that same link; anything else
// (a file another process created there in between) is exchanged back and
// the rename refused. Returns 0, or the error number of the failed call, or
// -1 when the system cannot exchange entries.
int replace_dangling_link(const path& from, const path& to, const struct stat& link) {
    if (rename_with_flags(from, to, RENAME_EXCHANGE) != 0) {
        const int err = detail::system_error_code();
        return sys::lacks_flag(err) ? -1 : err;
    }
    struct stat back;
    int err = EEXIST;
    if (lstat_path(from, back) && same_link(back, link)) {
        if (sys::with_name(from, -1, [](const char* name) { return ::unlink(name); }) == 0)
            return 0;
        err = detail::system_error_code();
    }
    // Put both entries back where they were.
    if (rename_with_flags(from, to, RENAME_EXCHANGE) != 0)
        return detail::system_error_code();
    return err;
}
#endif

// Whether the entry at to keeps an ordinary rename from going ahead: 0 when
// nothing is there (a dangling symbolic link counts as nothing, as for
// exists()), EEXIST when something is, or the error number of a status read
// that failed for another reason (EACCES, ELOOP...), which is then what is
// known.
int target_taken(const path& to) {
    struct stat st;
    if (stat_path(to, st))
        return EEXIST;
    const int err = detail::system_error_code();
    return sys::means_not_found(err) ? 0 : err;
}

// Renames from to to without ever replacing an entry that exists as seen by
// exists(): where the system can, the refusal is made by the rename call
// itself, so a target that appears after the caller's own test is not
// overwritten either, and its error number is the report whatever the cause.
// Only where the kernel or the file system lacks the flag is the target's
// status read first. Returns 0 or the error number of the failed call.
int rename_no_replace(const path& from, const path& to) {
    // Refused before the no-replace call, whose EINVAL would read as a
    // missing flag.
    if (!sys::nameable(from) || !sys::nameable(to))
        return EINVAL;
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (rename_with_flags(from, to, RENAME_NOREPLACE) == 0)
        return 0;
    const int err = detail::system_error_code();
    if (err == EEXIST) {
        // A dangling symbolic link does not exist for exists(), so it is
        // replaced like a missing entry; anything else is refused.
        struct stat link;
        error ignored; // exists() reports nothing: it answers
        if (!lstat_path(to, link) || !S_ISLNK(link.st_mode) || exists(to, ignored))
            return EEXIST;
        const int replaced = replace_dangling_link(from, to, link);
        if (replaced >= 0)
            return replaced;
        // The system cannot exchange entries: an ordinary rename replaces
        // the link.
    } else if (!sys::lacks_flag(err)) {
        return err;
    } else if (const int taken = target_taken(to)) {
        return taken;
    }
#else
    if (const int taken = target_taken(to))
        return taken;
#endif
    if (sys::with_names(from, to, -1,
                        [](const char* a, const char* b) { return ::rename(a, b); }) == 0)
        return 0;
    return detail::system_error_code();
}

} // namespace

// The removal itself tells whether anything was there, so an entry that
// another process removes first is answered as missing, never reported.
bool remove(const path& ph, error& err) noexcept {
    if (with_name(ph, -1, [](const char* name) { return std::remove(name); }) == 0) {
        err.clear();
        return true;
    }
    const int e = detail::system_error_code();
    if (sys::means_not_found(e)) {
        err.clear();
        return false;
    }
    sys::fail(err, who::remove, ph, removal_error(e));
    return false;
}

bool remove(const path& ph) {
    return raising([&](error& err) { return remove(ph, err); });
}

void rename(const path& from, const path& to, error& err) noexcept {
    const int e = rename_no_replace(from, to);
    if (e != 0)
        sys::fail(err, who::rename, from, to, e);
    else
        err.clear();
}

void rename(const path& from, const path& to) {
    raising([&](error& err) { rename(from, to, err); });
}

void last_write_time(const path& ph, std::time_t new_time, error& err) noexcept {
    struct stat st;
    if (!sys::stat_or_fail(who::last_write_time, ph, st, err))
        return;
    // Only the modification time changes; the access time is set back to
    // the value just read.
    ::utimbuf times;
    times.actime = st.st_atime;
    times.modtime = new_time;
    if (with_name(ph, -1, [&](const char* name) { return ::utime(name, &times); }) != 0)
        sys::fail_errno(err, who::last_write_time, ph);
}

void last_write_time(const path& ph, std::time_t new_time) {
    raising([&](error& err) { last_write_time(ph, new_time, err); });
}

namespace detail {

void throw_copy_file_error(const path& from, const path& to) {
    const int err = system_error_code(); // before the exception's allocation can change it
    throw filesystem_error(who::copy_file, from, to, err);
}

} // namespace detail

// Every failure is reported right after the failing call, while errno still
// holds its number; the descriptors and the buffer are released by their
// owners on every way out. A target created before a failure stays.
void copy_file(const path& from, const path& to, error& err) noexcept {
    try {
        const std::unique_ptr<char[]> buf(new char[sys::copy_block_size]);

        struct stat from_stat;
        unique_fd in(sys::open_copy_source(from, from_stat));
        if (!in.valid()) {
            sys::fail_errno(err, who::copy_file, from, to);
            return;
        }

        // Exclusive creation: an existing target of any kind is never
        // touched. The new file gets the source's permission bits less the
        // umask, never the set-user-ID or set-group-ID bit.
        const mode_t mode = sys::copy_mode(from_stat);
        unique_fd out(with_name(to, -1, [mode](const char* name) {
            return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        }));
        if (!out.valid()) {
            sys::fail_errno(err, who::copy_file, from, to);
            return;
        }

        if (!sys::copy_data(in.get(), out.get(), from_stat, buf.get())) {
            sys::fail_errno(err, who::copy_file, from, to);
            return;
        }

        // Both are closed; the first failing close is the one reported.
        if (!in.close()) {
            const int e = detail::system_error_code();
            out.close();
            sys::fail(err, who::copy_file, from, to, e);
            return;
        }
        if (!out.close()) {
            sys::fail_errno(err, who::copy_file, from, to);
            return;
        }
        err.clear();
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
    }
}

void copy_file(const path& from, const path& to) {
    raising([&](error& err) { copy_file(from, to, err); });
}

// ==== links, permissions and times in nanoseconds ==================================

namespace {

// Makes the symbolic link link holding exactly text. False with errno set
// when it cannot: EINVAL, without a call, for a NUL byte in either.
// symlink never replaces: an existing link name fails with EEXIST.
bool make_symlink(const std::string& text, const path& link) {
    if (!sys::nameable(text)) {
        errno = EINVAL;
        return false;
    }
    return with_name(link, -1, [&](const char* l) { return ::symlink(text.c_str(), l); }) == 0;
}

// The exact text of the symbolic link link, of any length, into text; false
// with the failure reported into err under who.
bool link_text(const char* who, const path& link, std::string& text, error& err) noexcept {
    try {
        const int e = with_name(link, EINVAL, [&](const char* name) {
            return sys::read_link_text_at(AT_FDCWD, name, text);
        });
        if (e != 0) {
            sys::fail(err, who, link, e);
            return false;
        }
        err.clear();
        return true;
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
        return false;
    }
}

} // namespace

void create_symlink(const path& target, const path& link, error& err) noexcept {
    if (!make_symlink(target.string(), link))
        sys::fail_errno(err, who::create_symlink, target, link);
    else
        err.clear();
}

void create_symlink(const path& target, const path& link) {
    raising([&](error& err) { create_symlink(target, link, err); });
}

void create_symlink_text(const std::string& text, const path& link, error& err) noexcept {
    if (make_symlink(text, link)) {
        err.clear();
        return;
    }
    const int e = detail::system_error_code(); // before text_as_path allocates
    try {
        sys::fail(err, who::create_symlink_text, sys::text_as_path(text), link, e);
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
    }
}

void create_symlink_text(const std::string& text, const path& link) {
    raising([&](error& err) { create_symlink_text(text, link, err); });
}

path read_symlink(const path& link, error& err) noexcept {
    try {
        std::string text;
        if (!link_text(who::read_symlink, link, text, err))
            return path();
        return path(text, native);
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
        return path();
    }
}

path read_symlink(const path& link) {
    return raising([&](error& err) { return read_symlink(link, err); });
}

std::string read_symlink_text(const path& link, error& err) noexcept {
    std::string text;
    if (!link_text(who::read_symlink_text, link, text, err))
        return std::string();
    return text;
}

std::string read_symlink_text(const path& link) {
    return raising([&](error& err) { return read_symlink_text(link, err); });
}

void create_hard_link(const path& target, const path& link, error& err) noexcept {
    // Without AT_SYMLINK_FOLLOW a symbolic link as target is not followed;
    // an existing link name fails with EEXIST.
    if (sys::with_names(target, link, -1, [](const char* t, const char* l) {
            return ::linkat(AT_FDCWD, t, AT_FDCWD, l, 0);
        }) != 0)
        sys::fail_errno(err, who::create_hard_link, target, link);
    else
        err.clear();
}

void create_hard_link(const path& target, const path& link) {
    raising([&](error& err) { create_hard_link(target, link, err); });
}

void permissions(const path& ph, unsigned mode, error& err) noexcept {
    const mode_t bits = static_cast<mode_t>(mode & 07777);
    if (with_name(ph, -1, [&](const char* name) { return ::chmod(name, bits); }) != 0)
        sys::fail_errno(err, who::permissions, ph);
    else
        err.clear();
}

void permissions(const path& ph, unsigned mode) {
    raising([&](error& err) { permissions(ph, mode, err); });
}

std::int64_t file_status::last_write_time_ns() const noexcept {
    std::int64_t ns = 0;
    sys::to_ns(m_last_write_time, m_last_write_nsec, ns); // saturated when it does not fit
    return ns;
}

std::int64_t last_write_time_ns(const path& ph, error& err) noexcept {
    struct stat st;
    if (!sys::stat_or_fail(who::last_write_time, ph, st, err))
        return 0;
    std::int64_t ns = 0;
    if (!sys::to_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, ns)) {
        sys::fail(err, who::last_write_time, ph, EOVERFLOW);
        return 0;
    }
    return ns;
}

std::int64_t last_write_time_ns(const path& ph) {
    return raising([&](error& err) { return last_write_time_ns(ph, err); });
}

void last_write_time_ns(const path& ph, std::int64_t ns, error& err) noexcept {
    // One call sets the modification time and leaves the access time as
    // it is at that moment: no read of it can go stale in between.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    if (!sys::from_ns(ns, times[1])) { // a 32-bit time_t
        sys::fail(err, who::last_write_time, ph, EOVERFLOW);
        return;
    }
    if (with_name(ph, -1,
                  [&](const char* name) { return ::utimensat(AT_FDCWD, name, times, 0); }) != 0)
        sys::fail_errno(err, who::last_write_time, ph);
    else
        err.clear();
}

void last_write_time_ns(const path& ph, std::int64_t ns) {
    raising([&](error& err) { last_write_time_ns(ph, ns, err); });
}

// ==== directory iteration, emptiness test, recursive removal =====================

namespace detail {

// The shared state of one traversal: the current entry's full path and the
// open directory stream. Every copy of an iterator points to the same record.
struct dir_itr_imp {
    path m_full_path;
    sys::unique_dir m_dir_stream;
};

} // namespace detail

namespace {

const char* const dir_itr_ctor_who = who::directory_iterator_constructor;
const char* const dir_itr_incr_who = who::directory_iterator_increment;

// The end iterator that the operations below compare against.
const directory_iterator end_itr;

static_assert(sizeof(static_cast<struct dirent*>(nullptr)->d_name) >= NAME_MAX + 1,
              "a dirent record must hold any name");

} // namespace

namespace detail {

// The traversal is built aside and handed to state only once it stands on
// its first entry, so that a failure leaves state empty: the end iterator.
void dir_itr_init(std::shared_ptr<dir_itr_imp>& state, const path& dir, error& err) noexcept {
    state.reset();
    if (dir.empty()) {
        sys::fail(err, who::directory_iterator_constructor, dir, ENOENT);
        return;
    }
    try {
        std::shared_ptr<dir_itr_imp> imp = std::make_shared<dir_itr_imp>();
        imp->m_dir_stream.reset(with_name(dir, static_cast<DIR*>(nullptr),
                                          [](const char* name) { return ::opendir(name); }));
        if (!imp->m_dir_stream) {
            sys::fail_errno(err, who::directory_iterator_constructor, dir);
            return;
        }
        imp->m_full_path = dir;
        // A placeholder last element for each entry's name to replace; it
        // keeps the root of "/" in place.
        imp->m_full_path.m_path_append("dummy", no_check);
        dir_itr_increment(imp, err);
        if (!err)
            state = std::move(imp);
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
    }
}

void dir_itr_init(std::shared_ptr<dir_itr_imp>& state, const path& dir) {
    raising([&](error& err) { dir_itr_init(state, dir, err); });
}

// A failed read leaves the traversal where it stood: the full path still
// names the entry read last, which the report names too.
void dir_itr_increment(std::shared_ptr<dir_itr_imp>& state, error& err) noexcept {
    dir_itr_imp& imp = *state;
    struct dirent rec;
    const struct dirent* const entry =
        sys::read_entry(imp.m_dir_stream.get(), sys::read_mode::reentrant, rec,
                        who::directory_iterator_increment, imp.m_full_path, err);
    if (err)
        return;
    if (entry == nullptr) {
        state.reset(); // this iterator only; other holders keep the record
        return;
    }
    try {
        imp.m_full_path.m_replace_leaf(entry->d_name);
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
    }
}

void dir_itr_increment(std::shared_ptr<dir_itr_imp>& state) {
    raising([&](error& err) { dir_itr_increment(state, err); });
}

const path& dir_itr_dereference(const std::shared_ptr<dir_itr_imp>& state) {
    return state->m_full_path;
}

} // namespace detail

namespace {

bool is_empty_directory(const path& ph, error& err) noexcept {
    const directory_iterator it(ph, err);
    return !err && it == end_itr;
}

// Recursive removal walks the tree by descriptors: each directory is opened
// relative to its parent's descriptor without following links, and each
// entry is removed relative to the descriptor of the directory that holds it.
// Swapping a directory inside the tree for a symbolic link therefore never
// makes the walk leave the tree. The walk keeps its directories on a stack of
// its own rather than on the call stack, so deep trees need no deep
// recursion, and at most a budget of them open (the deepest): a shallower one
// gives up its descriptor, keeping its unread entries and its identity, and
// is opened again through ".." of the directory below it when that one is
// removed; it is used only when it is the directory it was, so nothing
// outside the tree is removed when part of it is moved away meanwhile. Full
// paths are put together only for error reports. An entry that another
// process removed first is not counted: the call that finds it missing
// decides.

// Appends one name as the last element, as the directory iterator does.
void append_entry_name(path& p, const char* name) {
    p.m_path_append("dummy", no_check);
    p.m_replace_leaf(name);
}

class tree_remover {
public:
    // The top entry is top_name in the directory open as top_dfd (by
    // default: top itself, from the working directory); top is the path
    // reports name it by, and failures are reported into err.
    tree_remover(const path& top, error& err, int top_dfd = AT_FDCWD,
                 const char* top_name = nullptr)
        : m_top(top), m_err(err), m_top_dfd(top_dfd),
          m_top_name(top_name != nullptr ? top_name : top.string().c_str()),
          m_budget(sys::descriptor_budget()) {}

    // Removes the top entry and everything below it; is_dir tells what lstat
    // said it is. Returns the number of entries removed, also when a failure
    // (reported into the error given) ends the removal; memory running out
    // ends it as std::bad_alloc, the count kept in removed().
    std::uintmax_t run(bool is_dir) {
        // The caller's lstat of the top path went through with_name, so its
        // text can be handed to the system as it stands.
        const char* const top = m_top_name;
        switch (open_or_remove(m_top_dfd, top, is_dir)) {
        case outcome::gone:
        case outcome::failed:
            return 0;
        case outcome::removed:
            return m_count = 1;
        case outcome::opened:
            break;
        }
        while (!m_levels.empty()) {
            unsigned char type = 0;
            if (next_entry(type)) {
                bool maybe_dir = true;
#ifdef _DIRENT_HAVE_D_TYPE
                maybe_dir = type == DT_DIR || type == DT_UNKNOWN;
#endif
                const level& lv = m_levels.back();
                switch (open_or_remove(lv.fd, lv.last.c_str(), maybe_dir)) {
                case outcome::removed:
                    ++m_count;
                    break;
                case outcome::failed:
                    return m_count;
                default:
                    break;
                }
                continue;
            }
            if (m_err)
                return m_count;
            // The directory on top of the stack is empty now: close it and
            // remove it from its parent.
            if (!leave_level())
                return m_count;
            const int parent_fd = m_levels.empty() ? m_top_dfd : m_levels.back().fd;
            const char* const name = m_levels.empty() ? top : m_levels.back().last.c_str();
            if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) {
                const int err = detail::system_error_code();
                if (err != ENOENT) {
                    report_entry_error(parent_fd, name, remove_who, removal_error(err));
                    return m_count;
                }
                continue; // removed by someone else meanwhile
            }
            ++m_count;
        }
        return m_count;
    }

    // The entries removed so far.
    std::uintmax_t removed() const noexcept {
        return m_count;
    }

private:
    // One directory being emptied.
    struct level : sys::dir_level {
        // The name of the entry handed out last (a directory on the stack is
        // its parent's last), for the reports and the removal to name it.
        std::string last;
    };

    enum class outcome { opened, removed, gone, failed };

    // The next entry of the directory on top of the stack, its name in the
    // level's last and its type from the read (or DT_UNKNOWN) in type; false
    // at its end, or after a failed read, reported.
    bool next_entry(unsigned char& type) {
        level& lv = m_levels.back();
        struct dirent rec;
        const struct dirent* entry = nullptr;
        if (const int err = sys::read_level_entry(lv, sys::read_mode::reentrant, rec, entry)) {
            sys::fail(m_err, dir_itr_incr_who,
                      full_path(lv.last.empty() ? "dummy" : lv.last.c_str()), err);
            return false;
        }
        if (entry == nullptr)
            return false;
        lv.last.assign(entry->d_name);
#ifdef _DIRENT_HAVE_D_TYPE
        type = entry->d_type;
#else
        type = 0;
#endif
        return true;
    }

    // Deals with the entry name of the directory open as dfd (the top path
    // when the stack is empty): a directory is opened and pushed on the
    // stack; anything else is removed; an entry found missing is left to
    // whoever removed it. maybe_dir false means the system already reported
    // it as a non-directory. A failure is reported.
    outcome open_or_remove(int dfd, const char* name, bool maybe_dir) {
        // An entry that keeps changing between a directory and something else
        // is retried a few times, then its last failure is reported.
        const int attempts = 4;
        int err = 0;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            if (maybe_dir) {
                make_room();
                unique_fd fd(::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (fd.valid())
                    return push(fd, name) ? outcome::opened : outcome::failed;
                err = detail::system_error_code();
                if (err == ENOENT)
                    return outcome::gone;
                // A link, or no directory: removed as a non-directory below.
                if (err != ELOOP && err != ENOTDIR) {
                    report_entry_error(dfd, name, dir_itr_ctor_who, err);
                    return outcome::failed;
                }
            }
            if (::unlinkat(dfd, name, 0) == 0)
                return outcome::removed;
            err = detail::system_error_code();
            if (err == ENOENT)
                return outcome::gone;
            if (err != EISDIR)
                break;
            maybe_dir = true; // it became a directory: go the directory way
        }
        report_entry_error(dfd, name, remove_who, removal_error(err));
        return outcome::failed;
    }

    // Before a directory is opened: when the budget is used up, the
    // shallowest open directory gives up its descriptor (it stays open when
    // its identity cannot be read, and the next opening tries again).
    void make_room() {
        if (m_levels.size() - m_first_open >= m_budget &&
            sys::give_up(m_levels[m_first_open], sys::read_mode::reentrant) == 0)
            ++m_first_open;
    }

    // Makes the directory open as fd (taken over) the top of the stack;
    // false when it cannot be read, reported.
    bool push(unique_fd& fd, const char* name) {
        sys::unique_dir stream = sys::open_stream(fd);
        if (!stream) {
            const int err = detail::system_error_code();
            sys::fail(m_err, dir_itr_ctor_who, full_path(name), err);
            return false;
        }
        m_levels.push().attach(std::move(stream));
        return true;
    }

    // Closes the directory on top of the stack. The one below, when its
    // descriptor was given up, is first opened again through ".." of the
    // one closed, and must be the directory that gave it up: otherwise
    // nothing more is removed, and the failure is reported (false).
    bool leave_level() {
        const std::size_t up = m_levels.size() - 2;
        if (m_levels.size() >= 2 && !m_levels[up].open()) {
            const int err = sys::reopen_level(m_levels[up], m_levels.back().fd, "..", false);
            if (err == sys::moved_away) {
                sys::fail(m_err, who::remove_all, directory_path(up),
                          "a directory below it was moved away during the removal",
                          library_detected_failure);
                return false;
            }
            if (err != 0) {
                sys::fail(m_err, dir_itr_ctor_who, directory_path(up), err);
                return false;
            }
            m_first_open = up;
        }
        m_levels.truncate(m_levels.size() - 1);
        if (m_first_open > 0 && m_first_open >= m_levels.size())
            m_first_open = m_levels.size() - 1;
        return true;
    }

    // The full path of the directory of level i.
    path directory_path(std::size_t i) const {
        path result = m_top;
        for (std::size_t j = 0; j < i; ++j)
            append_entry_name(result, m_levels[j].last.c_str());
        return result;
    }

    // The full path of the entry name in the directory on top of the stack
    // (of the top path when the stack is empty).
    path full_path(const char* name) const {
        if (m_levels.empty())
            return m_top;
        path result = directory_path(m_levels.size() - 1);
        append_entry_name(result, name);
        return result;
    }

    // Reports a failure on the entry name, reached through dfd. When its
    // status cannot be read any more (it vanished, or its directory cannot be
    // searched), that is what is reported, as the status query would.
    void report_entry_error(int dfd, const char* name, const char* op, int err) const {
        struct stat st;
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int stat_err = detail::system_error_code();
            sys::fail(m_err, who::is_directory, full_path(name), stat_err);
            return;
        }
        sys::fail(m_err, op, full_path(name), err);
    }

    const path& m_top;
    error& m_err;
    const int m_top_dfd;
    const char* const m_top_name;
    const std::size_t m_budget; // the most directories open at once
    // The open directories are m_levels[m_first_open] to the top.
    std::size_t m_first_open = 0;
    std::uintmax_t m_count = 0;
    sys::level_stack<level> m_levels;
};

} // namespace

std::uintmax_t sys::remove_tree_at(int dfd, const char* name, bool is_dir, const path& shown_as) {
    error err;
    const std::uintmax_t removed = tree_remover(shown_as, err, dfd, name).run(is_dir);
    if (err)
        sys::raise(err);
    return removed;
}

bool _is_empty(const path& ph, error& err) noexcept {
    struct stat st;
    if (!sys::stat_or_fail(who::is_empty, ph, st, err))
        return false;
    return S_ISDIR(st.st_mode) ? is_empty_directory(ph, err) : st.st_size == 0;
}

bool _is_empty(const path& ph) {
    return raising([&](error& err) { return _is_empty(ph, err); });
}

// One look at the top path, never following it (a link there is removed as
// a link), tells whether anything is there. Anything but a directory is then
// removed here, and a removal that finds nothing means that another process
// removed it first: nothing was there to count. A directory, or an entry
// that has become one, goes to the tree remover. On failure the answer is
// the number of entries removed before it, which stay removed.
std::uintmax_t remove_all(const path& ph, error& err) noexcept {
    err.clear();
    struct stat st;
    if (!lstat_path(ph, st)) {
        const int sys_err = detail::system_error_code();
        if (!sys::means_not_found(sys_err))
            sys::fail(err, who::is_directory, ph, sys_err);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (with_name(ph, -1, [](const char* name) { return ::unlink(name); }) == 0)
            return 1;
        const int sys_err = detail::system_error_code();
        if (sys::means_not_found(sys_err))
            return 0;
        if (sys_err != EISDIR) {
            sys::fail(err, remove_who, ph, removal_error(sys_err));
            return 0;
        }
    }
    tree_remover remover(ph, err);
    try {
        return remover.run(true);
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
        return remover.removed();
    }
}

std::uintmax_t remove_all(const path& ph) {
    return raising([&](error& err) { return remove_all(ph, err); });
}

// ==== working directory and completion ============================================

namespace {

// base with ph appended, unless ph is empty or already complete.
path completed(const path& ph, path base) {
    if (ph.empty() || ph.is_complete())
        return ph;
    base /= ph;
    return base;
}

} // namespace

path current_path(error& err) noexcept {
    try {
        // The buffer of a too small attempt is released before the next one.
        for (std::size_t size = 32;; size *= 2) {
            const std::unique_ptr<char[]> buf(new char[size]);
            if (::getcwd(buf.get(), size) != nullptr) {
                path result(buf.get(), native);
                err.clear();
                return result;
            }
            const int e = detail::system_error_code();
            if (e != ERANGE) {
                sys::fail(err, who::current_path, path(), e);
                return path();
            }
        }
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
        return path();
    }
}

path current_path() {
    return raising([&](error& err) { return current_path(err); });
}

namespace {

// The empty path that initial_path(err) answers on failure.
const path no_initial_path;

// Thrown out of the initial path's initialiser when the directory cannot be
// read, so that the initialisation does not count and the next call tries
// again; caught right there.
struct not_filled {};

} // namespace

const path& initial_path(error& err) noexcept {
    // Filled by the first call that succeeds and never changed after.
    // Concurrent first calls wait for the one that reads the directory.
    try {
        static const path stored = [&err] {
            path dir = current_path(err);
            if (err)
                throw not_filled();
            return dir;
        }();
        err.clear();
        return stored;
    } catch (const not_filled&) {
        return no_initial_path;
    }
}

const path& initial_path() {
    return raising([&](error& err) -> const path& { return initial_path(err); });
}

path complete(const path& ph, const path& base) {
    return completed(ph, base);
}

path system_complete(const path& ph, error& err) noexcept {
    try {
        // The working directory is read only when it is needed.
        if (ph.empty() || ph.is_complete()) {
            path result = ph;
            err.clear();
            return result;
        }
        path cwd = current_path(err);
        if (err)
            return path();
        return completed(ph, std::move(cwd));
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
        return path();
    }
}

path system_complete(const path& ph) {
    return raising([&](error& err) { return system_complete(ph, err); });
}

} // namespace filesystem
} // namespace ketra
