// Operations on the file system of a POSIX host: status queries, modifying
// operations, directory iteration, recursive removal and the working
// directory.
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
//   found" and the directory reader from system.hpp.

#include "beneath.hpp"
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

// Throws the failure of a call on ph that has just set errno. The number is
// read before anything else runs: building the exception allocates, and an
// allocation may change errno.
[[noreturn]] void throw_errno(const char* who, const path& ph) {
    const int err = detail::system_error_code();
    throw filesystem_error(who, ph, err);
}

// The same for a call on two paths.
[[noreturn]] void throw_errno(const char* who, const path& ph1, const path& ph2) {
    const int err = detail::system_error_code();
    throw filesystem_error(who, ph1, ph2, err);
}

const char* const remove_who = "ketra::filesystem::remove";

using sys::removal_error;

// stat of ph, or the failure thrown with who.
struct stat stat_or_throw(const char* who, const path& ph) {
    struct stat st;
    error err;
    if (!sys::stat_or_fail(who, ph, st, err))
        sys::raise(err);
    return st;
}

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

[[noreturn]] void throw_rename_error(const path& from, const path& to, int err) {
    throw filesystem_error("ketra::filesystem::rename", from, to, err);
}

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
        if (!lstat_path(to, link) || !S_ISLNK(link.st_mode) || exists(to))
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
bool remove(const path& ph) {
    if (with_name(ph, -1, [](const char* name) { return std::remove(name); }) == 0)
        return true;
    const int err = detail::system_error_code();
    if (sys::means_not_found(err))
        return false;
    throw filesystem_error(remove_who, ph, removal_error(err));
}

void rename(const path& from, const path& to) {
    const int err = rename_no_replace(from, to);
    if (err != 0)
        throw_rename_error(from, to, err);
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
    throw filesystem_error("ketra::filesystem::copy_file", from, to, err);
}

} // namespace detail

namespace {

using sys::copyable;

#if defined(__linux__)
// The most one copy_file_range call is asked to move. The kernel moves at
// most about 2 GiB per call in any case; a smaller request keeps the sum of
// offset and count far from overflowing.
constexpr std::size_t kernel_copy_chunk = std::size_t(1) << 30;

// Whether a failure of copy_file_range only says that the kernel cannot copy
// between these two files (no such call, another file system, a file system
// that does not take part, a system call filter), so that the bytes can
// still be moved by reading and writing.
bool kernel_declines(int err) {
    return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == EPERM;
}
#endif

// Moves bytes from the descriptor in to the descriptor out, at their own
// offsets, for all the pieces of one copy. For a regular source the kernel
// copies (copy_file_range, in calls of at most kernel_copy_chunk bytes) until
// it cannot copy this pair of files or its first call for a piece moves
// nothing (a file whose size says less than it holds); from then on the
// bytes go through buf, copy_block_size bytes per read.
struct byte_mover {
    int in;
    int out;
    char* buf;
    bool kernel; // the kernel still copies

    // Moves n bytes, or fewer where the source ends first. True when done;
    // false right after the call that failed, errno holding its number.
    bool move(std::uint64_t n) {
#if defined(__linux__)
        for (bool first = true; kernel && n > 0; first = false) {
            const std::size_t ask =
                n < kernel_copy_chunk ? static_cast<std::size_t>(n) : kernel_copy_chunk;
            const ssize_t moved =
                restarting([&] { return ::copy_file_range(in, nullptr, out, nullptr, ask, 0); });
            if (moved < 0) {
                if (!kernel_declines(errno))
                    return false;
                kernel = false;
            } else if (moved == 0) {
                if (!first)
                    return true; // the end of the source
                kernel = false; // nothing at all, from a file that may hold more than its size says
            } else {
                n -= static_cast<std::uint64_t>(moved);
            }
        }
#endif
        while (n > 0) {
            const std::size_t ask =
                n < sys::copy_block_size ? static_cast<std::size_t>(n) : sys::copy_block_size;
            const ssize_t got = restarting([&] { return ::read(in, buf, ask); });
            if (got == 0)
                return true;
            if (got < 0 || !sys::write_all(out, buf, static_cast<std::size_t>(got)))
                return false;
            n -= static_cast<std::uint64_t>(got);
        }
        return true;
    }
};

#ifdef SEEK_DATA
// Whether a regular file with status st may have holes: fewer blocks are
// allocated to it than its size needs (st_blocks counts 512-byte units).
// Asking where its data lies is then worth the calls.
bool may_have_holes(const struct stat& st) {
    return static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size);
}

// Whether lseek's failure to find data only says that the file system
// cannot tell where the data and holes of a file lie.
bool holes_unknown(int err) {
    return err == EINVAL || err == EOPNOTSUPP;
}

// Copies the source's data, one extent after another, from its start: both
// offsets are moved over each hole, so that the target's holes are left
// unwritten, and the target is given the source's length at the end, so
// that a hole there stays one too. Returns 1 when done; 0 right after the
// call that failed, errno holding its number; -1 when the file system cannot
// tell where the data lies (both offsets are then where the copy stopped).
int copy_extents(byte_mover& mover) {
    off_t pos = 0; // everything before it is copied
    for (;;) {
        const off_t data = ::lseek(mover.in, pos, SEEK_DATA);
        if (data < 0) {
            const int err = errno;
            if (err == ENXIO)
                break; // nothing but holes up to the end
            return holes_unknown(err) ? -1 : 0;
        }
        const off_t hole = ::lseek(mover.in, data, SEEK_HOLE);
        if (hole < 0 || ::lseek(mover.in, data, SEEK_SET) < 0 ||
            ::lseek(mover.out, data, SEEK_SET) < 0 ||
            !mover.move(static_cast<std::uint64_t>(hole - data)))
            return 0;
        pos = hole;
    }
    const off_t end = ::lseek(mover.in, 0, SEEK_END);
    if (end < 0)
        return 0;
    if (end != pos && restarting([&] { return ::ftruncate(mover.out, end); }) != 0)
        return 0;
    return 1;
}
#endif

} // namespace

namespace sys {

int open_copy_source(const path& from, struct stat& st) {
    if (!stat_path(from, st))
        return -1;
    if (!copyable(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return checked_copy_source(
        with_name(from, -1,
                  [](const char* name) { return ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }),
        st);
}

int checked_copy_source(int fd, struct stat& st) {
    unique_fd in(fd);
    if (!in.valid())
        return -1;
    int err = 0;
    if (::fstat(in.get(), &st) != 0)
        err = detail::system_error_code();
    else if (!copyable(st.st_mode))
        err = EINVAL;
    else if (::fcntl(in.get(), F_SETFL, 0) != 0) // reads block again
        err = detail::system_error_code();
    if (err != 0) {
        in.close(); // may change errno
        errno = err;
        return -1;
    }
    return in.release();
}

bool write_all(int fd, const char* data, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t put = restarting([&] { return ::write(fd, data + done, n - done); });
        if (put < 0)
            return false;
        if (put == 0) {
            // Nothing moved and no reason given: asking again could go on
            // for ever.
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool copy_data(int in, int out, const struct stat& st, char* buf) {
    byte_mover mover{in, out, buf, S_ISREG(st.st_mode)};
#ifdef SEEK_DATA
    if (S_ISREG(st.st_mode) && may_have_holes(st)) {
        const int copied = copy_extents(mover);
        if (copied >= 0)
            return copied == 1;
        // The file system cannot tell where the data lies: the rest is
        // copied whole, from where both offsets are.
    }
#endif
    return mover.move(UINT64_MAX);
}

} // namespace sys

// Every failure is raised right after the failing call, while errno still
// holds its number; the descriptors and the buffer are released by their
// owners as the exception leaves. A target created before a failure stays.
void copy_file(const path& from, const path& to) {
    const std::unique_ptr<char[]> buf(new char[sys::copy_block_size]);

    struct stat from_stat;
    unique_fd in(sys::open_copy_source(from, from_stat));
    if (!in.valid())
        detail::throw_copy_file_error(from, to);

    // Exclusive creation: an existing target of any kind is never touched.
    // The new file gets the source's permission bits less the umask, never
    // the set-user-ID or set-group-ID bit.
    const mode_t mode = sys::copy_mode(from_stat);
    unique_fd out(with_name(to, -1, [mode](const char* name) {
        return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    }));
    if (!out.valid())
        detail::throw_copy_file_error(from, to);

    if (!sys::copy_data(in.get(), out.get(), from_stat, buf.get()))
        detail::throw_copy_file_error(from, to);

    // Both are closed; the first failing close is the one reported.
    if (!in.close()) {
        const int err = detail::system_error_code();
        out.close();
        errno = err;
        detail::throw_copy_file_error(from, to);
    }
    if (!out.close())
        detail::throw_copy_file_error(from, to);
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

// The exact text of the symbolic link link, of any length, or the failure
// thrown with who. readlink cuts a text that does not fit without saying so:
// a result that fills the whole buffer may have been cut, so the buffer
// grows and the link is read again. The buffer of a too small attempt is
// released before the next one.
std::string link_text(const char* who, const path& link) {
    std::string text;
    const int err = sys::read_link_text(
        [&](char* buf, std::size_t size) {
            return with_name(link, static_cast<ssize_t>(-1),
                             [&](const char* name) { return ::readlink(name, buf, size); });
        },
        text);
    if (err != 0)
        throw filesystem_error(who, link, err);
    return text;
}

} // namespace

void create_symlink(const path& target, const path& link) {
    if (!make_symlink(target.string(), link))
        throw_errno("ketra::filesystem::create_symlink", target, link);
}

void create_symlink_text(const std::string& text, const path& link) {
    if (!make_symlink(text, link)) {
        const int err = detail::system_error_code(); // before text_as_path allocates
        throw filesystem_error(sys::who::create_symlink_text, sys::text_as_path(text), link, err);
    }
}

path read_symlink(const path& link) {
    return path(link_text("ketra::filesystem::read_symlink", link), native);
}

std::string read_symlink_text(const path& link) {
    return link_text(sys::who::read_symlink_text, link);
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

std::int64_t last_write_time_ns(const path& ph) {
    const struct stat st = stat_or_throw("ketra::filesystem::last_write_time", ph);
    std::int64_t ns = 0;
    if (!sys::to_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, ns))
        throw filesystem_error("ketra::filesystem::last_write_time", ph, EOVERFLOW);
    return ns;
}

void last_write_time_ns(const path& ph, std::int64_t ns) {
    // One call sets the modification time and leaves the access time as
    // it is at that moment: no read of it can go stale in between.
    struct timespec times[2];
    if (!sys::modification_times(ns, times)) // a 32-bit time_t
        throw filesystem_error("ketra::filesystem::last_write_time", ph, EOVERFLOW);
    if (with_name(ph, -1,
                  [&](const char* name) { return ::utimensat(AT_FDCWD, name, times, 0); }) != 0)
        throw_errno("ketra::filesystem::last_write_time", ph);
}

// ==== directory iteration, emptiness test, recursive removal =====================

namespace detail {

// The shared state of one traversal: the current entry's full path and the
// open directory stream. Every copy of an iterator points to the same record.
struct dir_itr_imp {
    path m_full_path;
    DIR* m_dir_stream = nullptr;

    dir_itr_imp() = default;
    dir_itr_imp(const dir_itr_imp&) = delete;
    dir_itr_imp& operator=(const dir_itr_imp&) = delete;
    ~dir_itr_imp() {
        if (m_dir_stream != nullptr)
            ::closedir(m_dir_stream);
    }
};

} // namespace detail

namespace {

const char* const dir_itr_ctor_who = "ketra::filesystem::directory_iterator constructor";
const char* const dir_itr_incr_who = "ketra::filesystem::directory_iterator::operator++";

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
        imp->m_dir_stream = with_name(dir, static_cast<DIR*>(nullptr),
                                      [](const char* name) { return ::opendir(name); });
        if (imp->m_dir_stream == nullptr) {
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
        sys::read_entry(imp.m_dir_stream, sys::read_mode::reentrant, rec,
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
// makes the walk leave the tree. The walk keeps its open directories on a
// stack of its own rather than on the call stack, so deep trees need no deep
// recursion; full paths are put together only for error reports.

using sys::dir_stream_closer;

// Appends one name as the last element, as the directory iterator does.
void append_entry_name(path& p, const char* name) {
    p.m_path_append("dummy", no_check);
    p.m_replace_leaf(name);
}

class tree_remover {
public:
    // The top entry is name in the directory top_dir, reported as top.
    tree_remover(const path& top, int top_dir, const char* name)
        : m_top(top), m_top_dir(top_dir), m_top_name(name) {}

    // Removes the top entry and everything below it; is_dir tells what
    // lstat said it is. Returns the number of entries removed.
    std::uintmax_t run(bool is_dir) {
        const char* const top = m_top_name;
        if (!open_or_remove(m_top_dir, top, is_dir))
            return 1;
        std::uintmax_t count = 0;
        while (!m_levels.empty()) {
            if (const dirent* entry = next_entry()) {
                bool maybe_dir = true;
#ifdef _DIRENT_HAVE_D_TYPE
                maybe_dir = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
#endif
                if (!open_or_remove(::dirfd(m_levels.back().stream.get()), entry->d_name,
                                    maybe_dir))
                    ++count;
                continue;
            }
            // The directory on top of the stack is empty now: close it and
            // remove it from its parent.
            m_levels.pop_back();
            const int parent_fd =
                m_levels.empty() ? m_top_dir : ::dirfd(m_levels.back().stream.get());
            const char* const name = m_levels.empty() ? top : m_levels.back().name();
            if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) {
                const int err = removal_error(detail::system_error_code());
                throw_entry_error(parent_fd, name, remove_who, err);
            }
            ++count;
        }
        return count;
    }

private:
    // One open directory and its reading state.
    struct level {
        std::unique_ptr<DIR, dir_stream_closer> stream;
        // Two records taking turns, so that the entry last handed out
        // survives reads of "." and ".." for a read failure to name it.
        struct dirent recs[2] = {};
        int cur = -1;

        const char* name() const { return recs[cur].d_name; }
    };

    // The next entry of the directory on top of the stack, or null at its end.
    const dirent* next_entry() {
        level& lv = m_levels.back();
        const int next = lv.cur == 0 ? 1 : 0;
        const struct dirent* const entry = sys::read_entry(
            lv.stream.get(), sys::read_mode::reentrant, lv.recs[next], dir_itr_incr_who,
            [&] { return full_path(lv.cur < 0 ? "dummy" : lv.name()); });
        if (entry != nullptr)
            lv.cur = next;
        return entry;
    }

    // Deals with the entry name of the directory open as dfd (the top path
    // when the stack is empty): a directory is opened and pushed on the
    // stack (true); anything else is removed (false). maybe_dir false means
    // the system already reported it as a non-directory.
    bool open_or_remove(int dfd, const char* name, bool maybe_dir) {
        // An entry that keeps changing between a directory and something else
        // is retried a few times, then its last failure is reported.
        const int attempts = 4;
        int err = 0;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            if (maybe_dir) {
                unique_fd fd(::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (fd.valid()) {
                    push(fd, name);
                    return true;
                }
                err = detail::system_error_code();
                // A link, or no directory: removed as a non-directory below.
                if (err != ELOOP && err != ENOTDIR)
                    throw_entry_error(dfd, name, dir_itr_ctor_who, err);
            }
            if (::unlinkat(dfd, name, 0) == 0)
                return false;
            err = detail::system_error_code();
            if (err != EISDIR)
                break;
            maybe_dir = true; // it became a directory: go the directory way
        }
        throw_entry_error(dfd, name, remove_who, removal_error(err));
    }

    // Makes the directory open as fd (taken over) the top of the stack.
    void push(unique_fd& fd, const char* name) {
        std::unique_ptr<DIR, dir_stream_closer> stream(::fdopendir(fd.get()));
        if (!stream) {
            const int err = detail::system_error_code();
            throw filesystem_error(dir_itr_ctor_who, full_path(name), err);
        }
        fd.release(); // the stream owns it now
        m_levels.emplace_back();
        m_levels.back().stream = std::move(stream);
    }

    // The full path of the entry name in the directory on top of the stack
    // (of the top path when the stack is empty).
    path full_path(const char* name) const {
        path result = m_top;
        if (m_levels.empty())
            return result;
        for (std::size_t i = 0; i + 1 < m_levels.size(); ++i)
            append_entry_name(result, m_levels[i].name());
        append_entry_name(result, name);
        return result;
    }

    // Reports a failure on the entry name, reached through dfd. When its
    // status cannot be read any more (it vanished, or its directory cannot be
    // searched), that is what is reported, as the status query would.
    [[noreturn]] void throw_entry_error(int dfd, const char* name, const char* who, int err) const {
        struct stat st;
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int stat_err = detail::system_error_code();
            throw filesystem_error("ketra::filesystem::is_directory", full_path(name), stat_err);
        }
        throw filesystem_error(who, full_path(name), err);
    }

    const path& m_top;
    int m_top_dir;
    const char* m_top_name;
    std::vector<level> m_levels;
};

} // namespace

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
// that has become one, goes to the tree remover.
std::uintmax_t remove_all(const path& ph) {
    struct stat st;
    if (!lstat_path(ph, st)) {
        const int err = detail::system_error_code();
        if (sys::means_not_found(err))
            return 0;
        throw filesystem_error("ketra::filesystem::is_directory", ph, err);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (with_name(ph, -1, [](const char* name) { return ::unlink(name); }) == 0)
            return 1;
        const int err = detail::system_error_code();
        if (sys::means_not_found(err))
            return 0;
        if (err != EISDIR)
            throw filesystem_error(remove_who, ph, removal_error(err));
    }
    return tree_remover(ph, AT_FDCWD, ph.string().c_str()).run(true);
}

namespace sys {

std::uintmax_t remove_tree_at(int dir, const char* name, bool is_dir, const path& shown) {
    return tree_remover(shown, dir, name).run(is_dir);
}

} // namespace sys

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
