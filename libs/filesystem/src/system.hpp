// What the library's operation units share about talking to the system: the
// one place where a path's text is handed over, stat and lstat of a path, the
// owners of descriptors and directory streams, the one directory reader, the
// levels of a walk that keeps a bounded number of descriptors, the copy
// kernel, the conversions of times and the translation of status records.
// Only what must be inline (templates, the owners, one-line translations)
// is defined here; the rest lives in system.cpp. Internal to the library: no
// public header includes it, and nothing in it is exported (hidden
// visibility).
#ifndef KETRA_FILESYSTEM_SRC_SYSTEM_HPP
#define KETRA_FILESYSTEM_SRC_SYSTEM_HPP

#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/path.hpp"
#include "report.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace ketra {
namespace filesystem {
namespace sys {

// Whether the system can be given text as it stands. A text may hold any
// bytes, but a NUL byte would end the text the system reads early, so that
// the call would act on another entry (the part before the byte) or store
// another text.
inline bool nameable(const std::string& text) noexcept {
    return std::memchr(text.data(), '\0', text.size()) == nullptr;
}

// The same for a path's text.
inline bool nameable(const path& ph) noexcept {
    return nameable(ph.string());
}

// Calls call(name) with the text the system is given for ph (on POSIX both
// native forms are the stored text itself, so it is passed as it stands)
// and returns its result. A text the system cannot be given is refused as
// the call itself would refuse an invalid argument: call is not made, errno
// is EINVAL and failed is returned, so every caller reports it exactly like
// any other failure of that call.
template <class R, class Call> R with_name(const path& ph, R failed, Call call) {
    if (!nameable(ph)) {
        errno = EINVAL;
        return failed;
    }
    return call(ph.string().c_str());
}

// The same for a call that takes two paths.
template <class R, class Call> R with_names(const path& a, const path& b, R failed, Call call) {
    if (!nameable(a) || !nameable(b)) {
        errno = EINVAL;
        return failed;
    }
    return call(a.string().c_str(), b.string().c_str());
}

// stat of a path, following symbolic links; errno is left as the call set it.
bool stat_path(const path& ph, struct stat& st) noexcept;

// lstat of a path, the path itself; errno is left as the call set it.
bool lstat_path(const path& ph, struct stat& st) noexcept;

// stat of ph: true with st filled and err cleared, or false with the failure
// reported into err under who.
bool stat_or_fail(const char* who, const path& ph, struct stat& st, error& err) noexcept;

// Owns one open descriptor and closes it when it goes out of scope.
class unique_fd {
public:
    explicit unique_fd(int fd) noexcept : m_fd(fd) {}
    ~unique_fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : m_fd(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }

    // Hands the descriptor over to a new owner; this one closes nothing.
    int release() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    // Closes the descriptor now; false when close fails (errno tells why).
    // The descriptor is given up either way.
    bool close() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

    // Takes fd over in place of the descriptor held so far, which is closed.
    void reset(int fd) noexcept {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Opens the calling thread's descriptor table in /proc, into table, and
// writes the name of fd's entry in it into name (digits by hand: no
// allocation, no locale), so that the file open as fd can be named by
// (table, name) to calls that take no descriptor of it. True only when that
// entry is shown to reach the file open as fd: the table must be in the
// proc file system (in any other, its entries could be links that someone
// planted, and changed after the check), and what the entry reaches must
// have fd's device and inode. /proc/self is not used: it is the table of the
// thread-group leader, which a thread that called unshare(CLONE_FILES) no
// longer shares, so that its entry fd can be another file.
inline bool find_in_proc(int fd, unique_fd& table, char (&name)[16]) {
    unique_fd opened(::open("/proc/thread-self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct statfs fs;
    if (!opened.valid() || ::fstatfs(opened.get(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC)
        return false;
    char digits[16];
    std::size_t n = 0;
    for (unsigned v = static_cast<unsigned>(fd); n == 0 || v != 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    for (std::size_t i = 0; i < n; ++i)
        name[i] = digits[n - 1 - i];
    name[n] = '\0';
    struct stat named;
    struct stat own;
    if (::fstatat(opened.get(), name, &named, 0) != 0 || ::fstat(fd, &own) != 0 ||
        named.st_dev != own.st_dev || named.st_ino != own.st_ino)
        return false;
    table.reset(opened.release());
    return true;
}

// text as a path that holds it as it stands, for a report: a text the
// system can be given becomes the leaf of an empty path, which is stored
// unparsed; one with a NUL byte (which a leaf cannot hold) is parsed under
// no_check, which keeps every byte of its names.
inline path text_as_path(const std::string& text) {
    path p;
    if (sys::nameable(text))
        p.m_replace_leaf(text.c_str());
    else
        p = path(text, no_check);
    return p;
}

// readlink is first given a buffer of this many bytes, doubled while the
// text does not fit.
constexpr std::size_t link_text_first_size = 128;

// Makes call() and makes it again for as long as it fails with EINTR, and
// returns its last result. Only for a call that a signal handler (installed
// without SA_RESTART) can interrupt and that cannot do anything twice when it
// is made again: read, write and copy_file_range report the bytes moved
// before a signal as a short count, and fail with EINTR only when they moved
// none; ftruncate to a length gives the same length however often it is
// made.
template <class Call> auto restarting(Call call) -> decltype(call()) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

// ---- copying a file's bytes -------------------------------------------------------
// copy_file and copy_file_atomic open their source, choose the new file's
// mode and move the bytes through these, so each rule has one home.

// Bytes moved through user space per read, where the kernel does not copy.
constexpr std::size_t copy_block_size = 32768;

// The permission bits a copy of a file with status st is created with (the
// system then takes the umask away): the source's, but never set-user-ID or
// set-group-ID, since a copy is a new file of whoever makes it.
inline mode_t copy_mode(const struct stat& st) noexcept {
    return st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
}

// Opens from for copying and fills st with the status of the file opened.
// from is opened without blocking, so that a FIFO put in its place cannot
// hold the open up, and reads block again once it is open; the type is read
// before the open and again from the descriptor, so that the mode and the
// bytes always come from one file. Only a regular file or a directory (whose
// first read then fails with EISDIR) is opened. Returns the descriptor, or
// -1 with errno telling why: the failing call's number, or EINVAL for a
// source of another type (a FIFO, a socket, a device), which could block or
// never end.
int open_copy_source(const path& from, struct stat& st);

// The second half of open_copy_source, for a source opened by other means
// (O_RDONLY | O_NONBLOCK, its type already found copyable): takes fd over,
// reads the type again from it and makes reads block. Returns fd, or -1
// with errno telling why (fd then closed); -1 as fd is passed through.
int checked_copy_source(int fd, struct stat& st);

// Whether a file of this type is copied: a regular file, or a directory,
// whose first read then fails (EISDIR). Anything else (a FIFO, a socket, a
// device) could block or never end, and is refused with EINVAL.
inline bool copyable(mode_t mode) noexcept {
    return S_ISREG(mode) || S_ISDIR(mode);
}

// Writes data as the whole content of the entry leaf of the directory open
// as dir (taken over; flushed after the publishing step when flushable, for
// a descriptor opened for reading), as write_file_atomic does. Returns 0 or
// the error number of the failed call.
int write_file_atomic_at(int dir, bool flushable, const char* leaf, const std::string& data,
                         publish how);

// Writes the n bytes at data to fd, repeating the write for the part not yet
// written. True when all are written; false right after the write that
// failed, errno telling why, or after a write that moved nothing (EIO).
bool write_all(int fd, const char* data, std::size_t n);

// Moves every byte of the file open as in, from its start to its end, to
// the new file open as out, both at offset 0; st is the status of the file
// open as in. For a regular source the kernel copies (copy_file_range, in
// calls of at most 1 GiB); where it cannot copy this pair of files (ENOSYS,
// EXDEV, EINVAL, EOPNOTSUPP, EPERM), or its first call for a piece moves
// nothing (a file whose size says less than it holds), the rest goes through
// buf, copy_block_size bytes per read, until a read returns 0. A regular
// source with fewer blocks than its size needs is copied extent by extent
// (lseek SEEK_DATA and SEEK_HOLE), its holes left unwritten in out, which
// is given the source's length at the end; where the file system cannot
// tell where the data lies, the rest is copied whole. True at the end of the
// source; false right after the call that failed, errno holding its number.
// Whatever was moved before a failure stays in out, a prefix of the source.
bool copy_data(int in, int out, const struct stat& st, char* buf);

// Removes the entry name in the directory open as dfd and, when it is a
// directory (is_dir, as an lstat reported it), everything below it, as
// remove_all() removes: links never followed, every directory opened
// relative to its parent. shown_as is the entry's path in reports. Returns
// the number of entries removed.
// Throws filesystem_error as remove_all() does.
std::uintmax_t remove_tree_at(int dfd, const char* name, bool is_dir, const path& shown_as);

// The exact text of the symbolic link name in the directory open as dfd
// (AT_FDCWD: name from the working directory), of any length, into text.
// readlinkat cuts a text that does not fit without saying so, so a result
// that fills the whole buffer is read again into a larger one. Returns 0, or
// the error number of the failed call (EINVAL for an entry that is no link).
// Throws std::bad_alloc only.
inline int read_link_text_at(int dfd, const char* name, std::string& text) {
    for (std::size_t size = 128;; size *= 2) {
        text.resize(size);
        const ssize_t n = ::readlinkat(dfd, name, &text[0], size);
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) < size) {
            text.resize(static_cast<std::size_t>(n));
            return 0;
        }
    }
}

// Closes a directory stream owned by a std::unique_ptr.
struct dir_stream_closer {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The one owner of an open directory stream.
using unique_dir = std::unique_ptr<DIR, dir_stream_closer>;

// The one way a directory already open as a descriptor is opened as a
// stream (the tree walk's and the tree remover's levels): the stream reading
// fd, which then owns the descriptor (fd gives it up). Null when the stream
// cannot be made, errno telling why, fd still owning the descriptor.
unique_dir open_stream(unique_fd& fd) noexcept;

// ---- reading directories ------------------------------------------------------

inline bool is_dot_or_dot_dot(const char* name) noexcept {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// How a directory stream is read.
enum class read_mode {
    // The reentrant read into the caller's record wherever the system offers
    // thread-safe functions (asked before every read), else the plain read's
    // record copied into the caller's at once: safe even where the plain
    // read shares one record among all streams. directory_iterator and
    // recursive removal read so.
    reentrant,
    // The plain read, its record used where the stream keeps it (valid until
    // the stream's next read): for a stream that one owner reads from one
    // thread at a time, on a C library that keeps the record in the stream
    // itself, as the ones this library is built with do. The tree walk
    // reads so, once per entry of the tree.
    in_place
};

// Reads the next record of stream, "." and ".." included. Returns 0 with
// entry pointing at it (at rec, which the caller owns, when reading
// reentrant), or null at the end of the directory; or the error number of a
// failed read.
inline int read_record(DIR* stream, read_mode mode, struct dirent& rec,
                       const struct dirent*& entry) {
    if (mode == read_mode::reentrant && ::sysconf(_SC_THREAD_SAFE_FUNCTIONS) >= 0) {
        struct dirent* result = nullptr;
        // readdir_r is deprecated in the C library, but it is the reentrant read
        // promised where the system offers thread-safe functions; silence that
        // one warning here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const int err = ::readdir_r(stream, &rec, &result);
#pragma GCC diagnostic pop
        entry = result;
        return err;
    }
    int& error_number = errno; // asked for once: it is read again below
    error_number = 0;
    const struct dirent* got = ::readdir(stream);
    if (got == nullptr) {
        const int err = error_number;
        entry = nullptr;
        return err;
    }
    if (mode == read_mode::in_place) {
        entry = got;
        return 0;
    }
    // The stream's own record is overwritten by the next read through any
    // thread: copy what is used at once.
    const std::size_t len = ::strnlen(got->d_name, sizeof rec.d_name - 1);
    std::memcpy(rec.d_name, got->d_name, len);
    rec.d_name[len] = '\0';
    rec.d_ino = got->d_ino;
#ifdef _DIRENT_HAVE_D_TYPE
    rec.d_type = got->d_type;
#endif
    entry = &rec;
    return 0;
}

// The next record of stream other than "." and "..", or null at the end of
// the directory: 0 with entry set, or the error number of a failed read.
inline int read_next(DIR* stream, read_mode mode, struct dirent& rec, const struct dirent*& entry) {
    for (;;) {
        const int err = read_record(stream, mode, rec, entry);
        if (err != 0 || entry == nullptr || !is_dot_or_dot_dot(entry->d_name))
            return err;
    }
}

// The directory reader of the library: the next entry of stream other than
// "." and "..", or null at the end of the directory. A failed read throws
// filesystem_error(who, failed(), err), where failed() gives the path that
// the caller's report names; the error number is kept before failed() runs.
// Reads only ever write to rec (or to the stream's own record), so a name
// that the caller keeps elsewhere is still there to be reported.
template <class Name>
const struct dirent* read_entry(DIR* stream, read_mode mode, struct dirent& rec, const char* who,
                                Name&& failed) {
    const struct dirent* entry = nullptr;
    const int err = read_next(stream, mode, rec, entry);
    if (err != 0)
        throw filesystem_error(who, failed(), err);
    return entry;
}

// The same reader for a non-throwing caller: a failed read is reported into
// report as (who, failed, err) and gives null; any other read clears report.
const struct dirent* read_entry(DIR* stream, read_mode mode, struct dirent& rec, const char* who,
                                const path& failed, error& report) noexcept;

// ---- trees of any depth with a bounded number of descriptors ----------------
// The tree walk and recursive removal keep at most descriptor_budget()
// directories open at once, whatever the depth. A directory whose
// descriptor is given up keeps what is needed to go on without it: its
// unread entries, read into memory, and its device and inode. It is opened
// again from below (its child's "..") when the walk climbs back to it, and
// used only when the directory opened is the one that was given up.

// The most directories a walk keeps open at once: 32, and no more than a
// quarter of the process's limit of open files (never fewer than 2, the
// directory being read and the one being entered), so that the caller
// keeps most of its descriptors.
std::size_t descriptor_budget() noexcept;

// One directory of a walk by descriptors: open (its stream, or only its
// descriptor once it has been opened again), or given up.
struct dir_level {
    unique_dir stream;      // null once given up
    unique_fd reopened{-1}; // the descriptor when opened again
    int fd = -1;            // the open descriptor; -1 while given up
    // The directory's identity, read when it is given up (or when it was
    // opened, where the walk needs it anyway).
    bool identified = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // The entries not yet handed out when the descriptor was given up: for
    // each, its type byte, its name and a NUL. They are handed out before
    // anything the stream (while still open) would give.
    std::string kept;
    std::size_t kept_pos = 0;
    // The error number of the read that ended the reading into kept, handed
    // out in its turn; 0 when the directory was read to its end.
    int kept_err = 0;

    bool open() const noexcept { return fd >= 0; }

    // Makes the directory read by s (see open_stream) this level's, open.
    void attach(unique_dir s) noexcept {
        fd = ::dirfd(s.get());
        stream = std::move(s);
    }

    void set_identity(const struct stat& st) noexcept {
        identified = true;
        device = static_cast<std::uint64_t>(st.st_dev);
        inode = static_cast<std::uint64_t>(st.st_ino);
    }
    bool same_identity(const struct stat& st) const noexcept {
        return identified && device == static_cast<std::uint64_t>(st.st_dev) &&
               inode == static_cast<std::uint64_t>(st.st_ino);
    }
};

// The levels of a walk, deepest last, in blocks that never move: growing the
// stack copies nothing, so its memory stays at the depth times the size of
// a level (never twice that while a larger array is filled), and a block
// once allocated serves the walk until it ends.
template <class Level> class level_stack {
public:
    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    Level& operator[](std::size_t i) noexcept { return m_blocks[i / block][i % block]; }
    const Level& operator[](std::size_t i) const noexcept { return m_blocks[i / block][i % block]; }
    Level& back() noexcept { return (*this)[m_size - 1]; }
    const Level& back() const noexcept { return (*this)[m_size - 1]; }

    // A fresh level on top.
    Level& push() {
        if (m_size == m_blocks.size() * block) {
            std::unique_ptr<Level[]> fresh(new Level[block]); // owned before the list can grow
            m_blocks.push_back(std::move(fresh));
        }
        return (*this)[m_size++];
    }
    // Gives up every level from n on, releasing what they hold.
    void truncate(std::size_t n) noexcept {
        while (m_size > n)
            (*this)[--m_size] = Level();
    }

private:
    static constexpr std::size_t block = 32;
    std::vector<std::unique_ptr<Level[]>> m_blocks;
    std::size_t m_size = 0;
};

// The one reader of a walk's directory: the next record of lv, "." and ".."
// included, from what was kept when its descriptor was given up, else from
// its stream. Returns 0 with entry pointing at it (at rec for a kept one),
// null at the end; or the error number of a failed read.
inline int read_level(dir_level& lv, read_mode mode, struct dirent& rec,
                      const struct dirent*& entry) {
    if (lv.kept_pos < lv.kept.size()) {
        const char* const p = lv.kept.data() + lv.kept_pos;
        const std::size_t len = std::strlen(p + 1);
        std::memcpy(rec.d_name, p + 1, len + 1);
#ifdef _DIRENT_HAVE_D_TYPE
        rec.d_type = static_cast<unsigned char>(p[0]);
#endif
        lv.kept_pos += len + 2;
        entry = &rec;
        return 0;
    }
    if (lv.stream)
        return read_record(lv.stream.get(), mode, rec, entry);
    entry = nullptr;
    const int err = lv.kept_err;
    lv.kept_err = 0; // reported once; the directory ends there
    return err;
}

// The next entry of lv other than "." and "..": 0 with entry pointing at it
// (null at its end), or the error number of a failed read.
inline int read_level_entry(dir_level& lv, read_mode mode, struct dirent& rec,
                            const struct dirent*& entry) {
    for (;;) {
        const int err = read_level(lv, mode, rec, entry);
        if (err != 0 || entry == nullptr || !is_dot_or_dot_dot(entry->d_name))
            return err;
    }
}

// Gives up the descriptor of lv (open, and not the directory being read):
// its identity is read unless known, its unread entries are read into
// kept, and its stream is closed. A failed read ends the reading and is
// kept for its turn. Returns 0, or the error number of a failed status
// call, when lv stays open as it was. May throw std::bad_alloc, leaving
// what was read in kept, where reading goes on.
int give_up(dir_level& lv, read_mode mode);

// What opening a given-up directory again found: 0 when it is open, an
// error number, or moved_away when the directory reached is another one.
constexpr int moved_away = -1;
// What a walk reports (a library-detected failure, with the directory's
// path) when it finds another directory where one it gave up was.
inline constexpr char moved_here[] = "moved during the walk: another directory is there now";

// Opens name relative to dfd as the directory lv was (given up) and makes
// it lv's descriptor. follow says whether a symbolic link there is followed.
int reopen_level(dir_level& lv, int dfd, const char* name, bool follow);

// ---- status records and directory records' types -----------------------------------

// The kind of entry that a mode's file-type bits name.
inline file_type type_of_mode(mode_t mode) noexcept {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return file_type::regular;
    case S_IFDIR:
        return file_type::directory;
    case S_IFLNK:
        return file_type::symlink;
    case S_IFBLK:
        return file_type::block;
    case S_IFCHR:
        return file_type::character;
    case S_IFIFO:
        return file_type::fifo;
    case S_IFSOCK:
        return file_type::socket;
    default:
        return file_type::unknown;
    }
}

#ifdef _DIRENT_HAVE_D_TYPE
static_assert(DTTOIF(DT_REG) == S_IFREG && DTTOIF(DT_DIR) == S_IFDIR && DTTOIF(DT_LNK) == S_IFLNK &&
                  DTTOIF(DT_BLK) == S_IFBLK && DTTOIF(DT_CHR) == S_IFCHR &&
                  DTTOIF(DT_FIFO) == S_IFIFO && DTTOIF(DT_SOCK) == S_IFSOCK,
              "a directory record's type is a mode's file-type bits, shifted");
#endif

// The kind of entry that a directory read reported in rec; false when it
// did not say (DT_UNKNOWN, or records that carry no type). The record's type
// turned into a mode's file-type bits goes through the one translation.
inline bool reported_type(const struct dirent& rec, file_type& type) noexcept {
#ifdef _DIRENT_HAVE_D_TYPE
    if (rec.d_type == DT_UNKNOWN)
        return false;
    type = type_of_mode(static_cast<mode_t>(DTTOIF(rec.d_type)));
    return true;
#else
    (void)rec;
    (void)type;
    return false;
#endif
}

// The record a status call filled in, as the library reports it.
inline file_status status_of(const struct stat& st) noexcept {
    return file_status(type_of_mode(st.st_mode), static_cast<unsigned>(st.st_mode & 07777),
                       static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                       static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_nlink));
}

// Whether a failed status call's error number only says that nothing is
// there: the answer is then a record of type not_found.
inline bool means_not_found(int err) noexcept {
    return err == ENOENT || err == ENOTDIR;
}

// ---- times ----------------------------------------------------------------------

// The time sec + nsec / 10^9 (0 <= nsec < 10^9) as nanoseconds in out; false
// when that count does not fit, out then being the end of the range nearest
// to it. A negative sec is first taken one second nearer to zero, so that
// the product cannot overflow for a count that fits after the nanoseconds
// are added.
bool to_ns(std::int64_t sec, std::int64_t nsec, std::int64_t& out) noexcept;

// ns nanoseconds since the epoch as whole seconds (rounded down) and
// nanoseconds in [0, 10^9) in out; false when the seconds do not fit time_t
// (a 32-bit time_t).
bool from_ns(std::int64_t ns, struct timespec& out) noexcept;

// Whether a call given a flag of a later kernel (renameat2's RENAME_NOREPLACE
// or RENAME_EXCHANGE) failed only because the kernel or the file system does
// not know it, so that the caller goes the older way.
inline bool lacks_flag(int err) noexcept {
    return err == EINVAL || err == ENOSYS;
}

// The error number a failed removal reports: a directory that is still not
// empty may be reported either way by the system, and is always ENOTEMPTY.
inline int removal_error(int err) noexcept {
    return err == EEXIST ? ENOTEMPTY : err;
}

} // namespace sys
} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_SRC_SYSTEM_HPP
