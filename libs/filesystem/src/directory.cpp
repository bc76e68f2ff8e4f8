// Directory handles: every member resolves its names beneath the handle's
// descriptor (beneath.hpp), then acts on the entry relative to the
// directory reached, with *at calls that never follow a link at the end
// unless the member follows one; and the free read_file.
//
// Contract: each member is written once, in its non-throwing form, which
// reports exactly what the throwing form throws; the throwing form raises it
// (sys::raising: memory running out as std::bad_alloc). A refusal of the
// resolver is EXDEV classified outside_directory; the same number from the
// acting call (a rename across file systems) keeps its usual class. Memory
// running out is reported as no_memory. Every descriptor is owned and
// released on every way out.

#include "filesystem/directory.hpp"

#include "beneath.hpp"
#include "report.hpp"
#include "system.hpp"
#include "who.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace ketra {
namespace filesystem {

namespace {

using sys::unique_fd;

namespace who = sys::who::directory;

const char* const not_a_directory_message = "path exists and is not a directory";

// Runs body, which reports its own failures in err, after clearing err;
// memory running out on the way is reported as such, with failed returned.
template <class R, class Body> R guarded(error& err, R failed, Body body) noexcept {
    try {
        err.clear();
        return body();
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
        return failed;
    }
}

// A failure of the resolver (err_number from locate or open_beneath): a
// refusal is classified as such, anything else as its number says.
void fail_resolve(error& err, const char* who, const path& p1, int err_number) noexcept {
    if (err_number == EXDEV)
        sys::fail_classified(err, who, p1, EXDEV, outside_directory);
    else
        sys::fail(err, who, p1, err_number);
}
void fail_resolve(error& err, const char* who, const path& p1, const path& p2,
                  int err_number) noexcept {
    if (err_number == EXDEV)
        sys::fail_classified(err, who, p1, p2, EXDEV, outside_directory);
    else
        sys::fail(err, who, p1, p2, err_number);
}

// Reports a failure of a call about base / name (and base / other): its
// paths are built here, and when memory runs out building them the failure
// is reported without them, its number kept.
void fail_in(error& err, const char* who, const path& base, const path& name,
             int err_number) noexcept {
    try {
        sys::fail(err, who, base / name, err_number);
    } catch (const std::bad_alloc&) {
        sys::fail(err, who, path(), err_number);
    }
}
void fail_in(error& err, const char* who, const path& base, const path& name, const path& other,
             int err_number) noexcept {
    try {
        sys::fail(err, who, base / name, base / other, err_number);
    } catch (const std::bad_alloc&) {
        sys::fail(err, who, path(), path(), err_number);
    }
}

// The same for a failure of the resolver, as fail_resolve reports it.
void resolve_failed(error& err, const char* who, const path& base, const path& name,
                    int err_number) noexcept {
    try {
        fail_resolve(err, who, base / name, err_number);
    } catch (const std::bad_alloc&) {
        fail_resolve(err, who, path(), err_number);
    }
}
void resolve_failed(error& err, const char* who, const path& base, const path& name,
                    const path& other, int err_number) noexcept {
    try {
        fail_resolve(err, who, base / name, base / other, err_number);
    } catch (const std::bad_alloc&) {
        fail_resolve(err, who, path(), path(), err_number);
    }
}

// The name given to the system as it stands (a path's stored text).
const std::string& text_of(const path& name) {
    return name.string();
}

// Whether the entry a located place names is the directory itself, which
// cannot be removed or renamed through its own handle.
bool is_itself(const sys::place& at) {
    return std::strcmp(at.leaf, ".") == 0;
}

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452 // one number on every architecture but alpha
#endif

// Set once the kernel says it has no fchmodat2.
std::atomic<bool> g_no_fchmodat2{false};

// Sets the mode of the file open by path as fd: by the descriptor itself
// where the kernel can (fchmodat2 with AT_EMPTY_PATH), else through its
// entry in the thread's descriptor table in /proc, which reaches that very
// file (EOPNOTSUPP where /proc cannot show it). Returns 0 or the error
// number.
int chmod_opened(int fd, mode_t mode) {
    if (!g_no_fchmodat2.load(std::memory_order_relaxed)) {
        if (::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0)
            return 0;
        const int err = errno;
        if (err != ENOSYS)
            return err;
        g_no_fchmodat2.store(true, std::memory_order_relaxed);
    }
    unique_fd table(-1);
    char entry[16];
    if (!sys::find_in_proc(fd, table, entry))
        return EOPNOTSUPP;
    return ::fchmodat(table.get(), entry, mode, 0) == 0 ? 0 : errno;
}

// Sets the times of the file open by path as fd: by the empty name relative
// to the descriptor where the kernel takes it (AT_EMPTY_PATH), else through
// its entry in the thread's descriptor table in /proc, as chmod_opened does.
// Returns 0 or the error number.
int set_times_opened(int fd, const struct timespec (&times)[2]) {
    if (::utimensat(fd, "", times, AT_EMPTY_PATH) == 0)
        return 0;
    const int err = errno;
    if (err != EINVAL)
        return err;
    unique_fd table(-1);
    char entry[16];
    if (!sys::find_in_proc(fd, table, entry))
        return EOPNOTSUPP;
    return ::utimensat(table.get(), entry, times, 0) == 0 ? 0 : errno;
}

// Reads the whole file open as fd, whose status is st, into out: 0 or the
// error number of the read that failed.
int read_all(int fd, const struct stat& st, std::string& out) {
    out.clear();
    if (st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[sys::copy_block_size];
    for (;;) {
        const ssize_t got = sys::restarting([&] { return ::read(fd, buf, sizeof buf); });
        if (got == 0)
            return 0;
        if (got < 0)
            return errno;
        out.append(buf, static_cast<std::size_t>(got));
    }
}

// Opens the regular file reached by open (a call giving 0 or an error number
// and a descriptor opened without blocking) and reads it whole: any other
// kind is refused with EINVAL before a byte is read.
template <class Open> int read_regular(Open open, std::string& out) {
    unique_fd fd(-1);
    if (const int err = open(fd))
        return err;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    if (::fcntl(fd.get(), F_SETFL, 0) != 0) // reads block again
        return errno;
    // Only read from: a failing close cannot lose anything, and is not
    // reported.
    return read_all(fd.get(), st, out);
}

// Renames the entry from_name of from_dir to to_name of to_dir, refusing any
// entry at the target (EEXIST), a link included: by the rename call itself
// where the file system can, else by a test just before an ordinary rename.
// Returns 0 or the error number of the failed call.
int rename_no_replace_at(int from_dir, const char* from_name, int to_dir, const char* to_name) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) == 0)
        return 0;
    const int err = errno;
    if (!sys::lacks_flag(err))
        return err;
#endif
    struct stat st;
    if (::fstatat(to_dir, to_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return ::renameat(from_dir, from_name, to_dir, to_name) == 0 ? 0 : errno;
}

// copy_file's steps beneath the directory open as base: 0 or the error
// number of the step that failed.
int copy_beneath(int base, const std::string& from, const std::string& to) {
    // The kind is read from a descriptor that only names the source, before
    // it is opened for reading, as the free copy_file reads it first.
    struct stat st;
    if (const int e = sys::stat_beneath(base, from, st))
        return e;
    if (!sys::copyable(st.st_mode))
        return EINVAL;
    unique_fd opened(-1);
    if (const int e = sys::open_beneath(base, from, O_RDONLY | O_NONBLOCK, opened))
        return e;
    unique_fd in(sys::checked_copy_source(opened.release(), st));
    if (!in.valid())
        return errno;
    sys::place at;
    if (const int e = sys::locate(base, to, at))
        return e;
    // Created exclusively, so an entry there (a link included) is never
    // touched or followed.
    unique_fd out(
        ::openat(at.dir, at.leaf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, sys::copy_mode(st)));
    if (!out.valid())
        return errno;
    const std::unique_ptr<char[]> buf(new char[sys::copy_block_size]);
    if (!sys::copy_data(in.get(), out.get(), st, buf.get()))
        return errno;
    // Both are closed; the first failing close is the one reported.
    if (!in.close()) {
        const int e = errno;
        out.close();
        return e;
    }
    return out.close() ? 0 : errno;
}

} // namespace

// ==== the handle ============================================================================

directory::directory(const filesystem::path& p) {
    sys::raising([&](error& err) { *this = directory(p, err); });
}

directory::directory(const filesystem::path& p, error& err) noexcept {
    guarded(err, 0, [&] {
        if (p.empty()) {
            sys::fail(err, who::open, p, ENOENT); // as opening the empty path
            return 0;
        }
        unique_fd fd(sys::with_name(p, -1, [](const char* name) {
            return ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }));
        if (!fd.valid()) {
            sys::fail_errno(err, who::open, p);
            return 0;
        }
        m_path = p;
        m_fd = fd.release();
        return 0;
    });
}

directory::directory(directory&& other) noexcept
    : m_fd(other.m_fd), m_path(std::move(other.m_path)) {
    other.m_fd = -1;
    other.m_path = filesystem::path();
}

directory& directory::operator=(directory&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
        other.m_path = filesystem::path();
    }
    return *this;
}

directory::~directory() {
    close();
}

void directory::close() noexcept {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// ==== members ===============================================================================

directory directory::open_directory(const filesystem::path& name) const {
    return sys::raising([&](error& err) { return open_directory(name, err); });
}

directory directory::open_directory(const filesystem::path& name, error& err) const noexcept {
    return guarded(err, directory(), [&] {
        directory d;
        if (m_fd < 0) {
            fail_in(err, who::open_directory, m_path, name, EBADF);
            return d;
        }
        unique_fd fd(-1);
        if (const int e = sys::open_beneath(m_fd, text_of(name), O_RDONLY | O_DIRECTORY, fd)) {
            resolve_failed(err, who::open_directory, m_path, name, e);
            return d;
        }
        d.m_path = m_path / name;
        d.m_fd = fd.release();
        return d;
    });
}

file_status directory::status(const filesystem::path& name) const {
    return sys::raising([&](error& err) { return status(name, err); });
}

file_status directory::status(const filesystem::path& name, error& err) const noexcept {
    return guarded(err, file_status(), [&] {
        if (m_fd < 0) {
            fail_in(err, who::status, m_path, name, EBADF);
            return file_status();
        }
        struct stat st;
        if (const int e = sys::stat_beneath(m_fd, text_of(name), st)) {
            if (!sys::means_not_found(e))
                resolve_failed(err, who::status, m_path, name, e);
            return file_status();
        }
        return sys::status_of(st);
    });
}

file_status directory::symlink_status(const filesystem::path& name) const {
    return sys::raising([&](error& err) { return symlink_status(name, err); });
}

file_status directory::symlink_status(const filesystem::path& name, error& err) const noexcept {
    return guarded(err, file_status(), [&] {
        if (m_fd < 0) {
            fail_in(err, who::symlink_status, m_path, name, EBADF);
            return file_status();
        }
        sys::place at;
        int e = sys::locate(m_fd, text_of(name), at);
        struct stat st;
        if (e == 0 && ::fstatat(at.dir, at.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
            e = errno;
        if (e == 0)
            return sys::status_of(st);
        if (!sys::means_not_found(e))
            resolve_failed(err, who::symlink_status, m_path, name, e);
        return file_status();
    });
}

bool directory::exists(const filesystem::path& name) const {
    return sys::raising([&](error& err) { return exists(name, err); });
}

bool directory::exists(const filesystem::path& name, error& err) const noexcept {
    return guarded(err, false, [&] {
        if (m_fd < 0) {
            fail_in(err, who::exists, m_path, name, EBADF);
            return false;
        }
        struct stat st;
        const int e = sys::stat_beneath(m_fd, text_of(name), st);
        if (e == EXDEV) {
            resolve_failed(err, who::exists, m_path, name, e);
            return false;
        }
        // As the free exists(): only these two say that nothing is there.
        return e != ENOENT && e != ENOTDIR;
    });
}

namespace {

// mkdirat of the entry at at: true when made, false when a directory is
// there already (not following a link there). Failures go to err as who
// reports them about p.
bool make_directory_at(const sys::place& at, const char* who, const path& p, error& err) {
    if (::mkdirat(at.dir, at.leaf, S_IRWXU | S_IRWXG | S_IRWXO) == 0)
        return true;
    const int e = errno;
    if (e != EEXIST) {
        sys::fail(err, who, p, e);
        return false;
    }
    struct stat st;
    if (::fstatat(at.dir, at.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        sys::fail_errno(err, who, p);
        return false;
    }
    if (!S_ISDIR(st.st_mode))
        sys::fail(err, who, p, not_a_directory_message, not_a_directory);
    return false;
}

} // namespace

bool directory::create_directory(const filesystem::path& name) const {
    return sys::raising([&](error& err) { return create_directory(name, err); });
}

bool directory::create_directory(const filesystem::path& name, error& err) const noexcept {
    return guarded(err, false, [&] {
        if (m_fd < 0) {
            fail_in(err, who::create_directory, m_path, name, EBADF);
            return false;
        }
        sys::place at;
        if (const int e = sys::locate(m_fd, text_of(name), at)) {
            resolve_failed(err, who::create_directory, m_path, name, e);
            return false;
        }
        return make_directory_at(at, who::create_directory, m_path / name, err);
    });
}

bool directory::create_directories(const filesystem::path& name) const {
    return sys::raising([&](error& err) { return create_directories(name, err); });
}

bool directory::create_directories(const filesystem::path& name, error& err) const noexcept {
    return guarded(err, false, [&] {
        if (m_fd < 0) {
            fail_in(err, who::create_directories, m_path, name, EBADF);
            return false;
        }
        // From the top down: each prefix of the name that is there must be
        // a directory (a link to one beneath is followed, but for the name
        // itself); the first one missing and all after it are made.
        const std::string& text = text_of(name);
        for (std::size_t end = 0; end < text.size();) {
            while (end < text.size() && text[end] == '/')
                ++end;
            while (end < text.size() && text[end] != '/')
                ++end;
            const std::string prefix = text.substr(0, end);
            bool last = true;
            for (std::size_t i = end; i < text.size(); ++i)
                last = last && text[i] == '/';
            const filesystem::path shown = m_path / filesystem::path(prefix, no_check);
            if (last) {
                sys::place at;
                if (const int e = sys::locate(m_fd, prefix, at)) {
                    resolve_failed(err, who::create_directories, m_path, name, e);
                    return false;
                }
                return make_directory_at(at, who::create_directories, shown, err);
            }
            unique_fd fd(-1);
            int e = sys::open_beneath(m_fd, prefix, O_PATH | O_DIRECTORY, fd);
            if (e == ENOENT) {
                sys::place at;
                e = sys::locate(m_fd, prefix, at);
                if (e == 0) {
                    make_directory_at(at, who::create_directories, shown, err);
                    if (err)
                        return false;
                    continue;
                }
            }
            if (e == ENOTDIR) {
                sys::fail(err, who::create_directories, shown, not_a_directory_message,
                          not_a_directory);
                return false;
            }
            if (e != 0) {
                resolve_failed(err, who::create_directories, m_path, name, e);
                return false;
            }
        }
        return false; // the empty name: nothing to make
    });
}

bool directory::remove(const filesystem::path& name) const {
    return sys::raising([&](error& err) { return remove(name, err); });
}

bool directory::remove(const filesystem::path& name, error& err) const noexcept {
    return guarded(err, false, [&] {
        if (m_fd < 0) {
            fail_in(err, who::remove, m_path, name, EBADF);
            return false;
        }
        sys::place at;
        int e = sys::locate(m_fd, text_of(name), at);
        if (e == 0 && is_itself(at))
            e = EINVAL;
        if (e == 0) {
            // A directory is only known to be one by trying: its unlink
            // answers EISDIR.
            if (::unlinkat(at.dir, at.leaf, 0) == 0)
                return true;
            e = errno;
            if (e == EISDIR) {
                if (::unlinkat(at.dir, at.leaf, AT_REMOVEDIR) == 0)
                    return true;
                e = errno;
            }
            e = sys::removal_error(e);
            if (sys::means_not_found(e))
                return false;
        } else if (sys::means_not_found(e)) {
            return false;
        }
        resolve_failed(err, who::remove, m_path, name, e);
        return false;
    });
}

void directory::rename(const filesystem::path& from, const filesystem::path& to) const {
    sys::raising([&](error& err) { rename(from, to, err); });
}

void directory::rename(const filesystem::path& from, const filesystem::path& to,
                       error& err) const noexcept {
    guarded(err, 0, [&] {
        if (m_fd < 0) {
            fail_in(err, who::rename, m_path, from, to, EBADF);
            return 0;
        }
        sys::place a;
        sys::place b;
        int e = sys::locate(m_fd, text_of(from), a);
        if (e == 0)
            e = sys::locate(m_fd, text_of(to), b);
        if (e == 0 && (is_itself(a) || is_itself(b)))
            e = EINVAL;
        if (e != 0) {
            resolve_failed(err, who::rename, m_path, from, to, e);
            return 0;
        }
        // Any entry at to, a link included, is refused; by the rename call
        // itself where the file system can, else by a test just before.
        e = rename_no_replace_at(a.dir, a.leaf, b.dir, b.leaf);
        if (e != 0)
            fail_in(err, who::rename, m_path, from, to, e);
        return 0;
    });
}

void directory::create_symlink_text(const std::string& text, const filesystem::path& link) const {
    sys::raising([&](error& err) { create_symlink_text(text, link, err); });
}

void directory::create_symlink_text(const std::string& text, const filesystem::path& link,
                                    error& err) const noexcept {
    guarded(err, 0, [&] {
        const filesystem::path shown_text = sys::text_as_path(text);
        const filesystem::path shown_link = m_path / link;
        if (m_fd < 0) {
            sys::fail(err, who::create_symlink_text, shown_text, shown_link, EBADF);
            return 0;
        }
        sys::place at;
        int e = sys::locate(m_fd, text_of(link), at);
        if (e != 0) {
            fail_resolve(err, who::create_symlink_text, shown_text, shown_link, e);
            return 0;
        }
        // A text holding a NUL byte would be stored cut short: refused as the
        // call itself refuses an invalid argument.
        if (!sys::nameable(text))
            sys::fail(err, who::create_symlink_text, shown_text, shown_link, EINVAL);
        else if (::symlinkat(text.c_str(), at.dir, at.leaf) != 0)
            sys::fail_errno(err, who::create_symlink_text, shown_text, shown_link);
        return 0;
    });
}

std::string directory::read_symlink_text(const filesystem::path& name) const {
    return sys::raising([&](error& err) { return read_symlink_text(name, err); });
}

std::string directory::read_symlink_text(const filesystem::path& name, error& err) const noexcept {
    return guarded(err, std::string(), [&] {
        std::string out;
        if (m_fd < 0) {
            fail_in(err, who::read_symlink_text, m_path, name, EBADF);
            return out;
        }
        sys::place at;
        int e = sys::locate(m_fd, text_of(name), at);
        if (e == 0)
            e = sys::read_link_text_at(at.dir, at.leaf, out);
        if (e != 0) {
            resolve_failed(err, who::read_symlink_text, m_path, name, e);
            out.clear();
        }
        return out;
    });
}

void directory::create_hard_link(const filesystem::path& target,
                                 const filesystem::path& link) const {
    sys::raising([&](error& err) { create_hard_link(target, link, err); });
}

void directory::create_hard_link(const filesystem::path& target, const filesystem::path& link,
                                 error& err) const noexcept {
    guarded(err, 0, [&] {
        if (m_fd < 0) {
            fail_in(err, who::create_hard_link, m_path, target, link, EBADF);
            return 0;
        }
        sys::place a;
        sys::place b;
        int e = sys::locate(m_fd, text_of(target), a);
        if (e == 0)
            e = sys::locate(m_fd, text_of(link), b);
        if (e != 0) {
            resolve_failed(err, who::create_hard_link, m_path, target, link, e);
            return 0;
        }
        // Without AT_SYMLINK_FOLLOW a link as target gets the new name itself.
        if (::linkat(a.dir, a.leaf, b.dir, b.leaf, 0) != 0)
            fail_in(err, who::create_hard_link, m_path, target, link, detail::system_error_code());
        return 0;
    });
}

void directory::permissions(const filesystem::path& name, unsigned mode) const {
    sys::raising([&](error& err) { permissions(name, mode, err); });
}

void directory::permissions(const filesystem::path& name, unsigned mode,
                            error& err) const noexcept {
    guarded(err, 0, [&] {
        if (m_fd < 0) {
            fail_in(err, who::permissions, m_path, name, EBADF);
            return 0;
        }
        unique_fd fd(-1);
        int e = sys::open_beneath(m_fd, text_of(name), O_PATH, fd);
        if (e == 0)
            e = chmod_opened(fd.get(), static_cast<mode_t>(mode & 07777));
        if (e != 0)
            resolve_failed(err, who::permissions, m_path, name, e);
        return 0;
    });
}

std::int64_t directory::last_write_time_ns(const filesystem::path& name) const {
    return sys::raising([&](error& err) { return last_write_time_ns(name, err); });
}

std::int64_t directory::last_write_time_ns(const filesystem::path& name,
                                           error& err) const noexcept {
    return guarded(err, std::int64_t(0), [&]() -> std::int64_t {
        if (m_fd < 0) {
            fail_in(err, who::last_write_time_ns, m_path, name, EBADF);
            return 0;
        }
        struct stat st;
        int e = sys::stat_beneath(m_fd, text_of(name), st);
        std::int64_t ns = 0;
        if (e == 0 && !sys::to_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, ns))
            e = EOVERFLOW;
        if (e != 0) {
            resolve_failed(err, who::last_write_time_ns, m_path, name, e);
            return 0;
        }
        return ns;
    });
}

void directory::last_write_time_ns(const filesystem::path& name, std::int64_t ns) const {
    sys::raising([&](error& err) { last_write_time_ns(name, ns, err); });
}

void directory::last_write_time_ns(const filesystem::path& name, std::int64_t ns,
                                   error& err) const noexcept {
    guarded(err, 0, [&] {
        if (m_fd < 0) {
            fail_in(err, who::last_write_time_ns, m_path, name, EBADF);
            return 0;
        }
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;     // the access time as it is at that moment
        if (!sys::from_ns(ns, times[1])) { // a 32-bit time_t
            fail_in(err, who::last_write_time_ns, m_path, name, EOVERFLOW);
            return 0;
        }
        unique_fd fd(-1);
        int e = sys::open_beneath(m_fd, text_of(name), O_PATH, fd);
        if (e == 0)
            e = set_times_opened(fd.get(), times);
        if (e != 0)
            resolve_failed(err, who::last_write_time_ns, m_path, name, e);
        return 0;
    });
}

std::uintmax_t directory::remove_all(const filesystem::path& name) const {
    return sys::raising([&](error& err) { return remove_all(name, err); });
}

std::uintmax_t directory::remove_all(const filesystem::path& name, error& err) const noexcept {
    return guarded(err, std::uintmax_t(0), [&]() -> std::uintmax_t {
        if (m_fd < 0) {
            fail_in(err, who::remove_all, m_path, name, EBADF);
            return 0;
        }
        sys::place at;
        int e = sys::locate(m_fd, text_of(name), at);
        if (e == 0 && is_itself(at))
            e = EINVAL;
        struct stat st;
        if (e == 0 && ::fstatat(at.dir, at.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
            e = errno;
        if (sys::means_not_found(e))
            return 0;
        if (e != 0) {
            resolve_failed(err, who::remove_all, m_path, name, e);
            return 0;
        }
        // The tree below is removed by descriptors from the directory
        // reached, so nothing in it is ever followed; its failures name the
        // entry that failed.
        try {
            return sys::remove_tree_at(at.dir, at.leaf, S_ISDIR(st.st_mode), m_path / name);
        } catch (const filesystem_error& failure) {
            sys::fail(err, who::remove_all, failure.path1(), failure.system_code());
            return 0;
        }
    });
}

void directory::copy_file(const filesystem::path& from, const filesystem::path& to) const {
    sys::raising([&](error& err) { copy_file(from, to, err); });
}

void directory::copy_file(const filesystem::path& from, const filesystem::path& to,
                          error& err) const noexcept {
    guarded(err, 0, [&] {
        if (m_fd < 0) {
            fail_in(err, who::copy_file, m_path, from, to, EBADF);
            return 0;
        }
        const int e = copy_beneath(m_fd, text_of(from), text_of(to));
        if (e != 0)
            resolve_failed(err, who::copy_file, m_path, from, to, e);
        return 0;
    });
}

void directory::write_file_atomic(const filesystem::path& name, const std::string& data,
                                  publish how) const {
    sys::raising([&](error& err) { write_file_atomic(name, data, how, err); });
}

void directory::write_file_atomic(const filesystem::path& name, const std::string& data,
                                  publish how, error& err) const noexcept {
    guarded(err, 0, [&] {
        if (m_fd < 0) {
            fail_in(err, who::write_file_atomic, m_path, name, EBADF);
            return 0;
        }
        sys::place at;
        int e = sys::locate(m_fd, text_of(name), at);
        if (e == 0 && is_itself(at))
            e = EISDIR;
        if (e != 0) {
            resolve_failed(err, who::write_file_atomic, m_path, name, e);
            return 0;
        }
        // Staged and published in the directory reached, opened for reading
        // so that it can be flushed; one that may be written and searched
        // but not read is used as reached, for the calls relative to it.
        bool flushable = true;
        int dir = ::openat(at.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 && errno == EACCES) {
            dir = ::openat(at.dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
            flushable = false;
        }
        e = dir < 0 ? errno : sys::write_file_atomic_at(dir, flushable, at.leaf, data, how);
        if (e != 0)
            fail_in(err, who::write_file_atomic, m_path, name, e);
        return 0;
    });
}

recursive_directory_iterator directory::walk(const filesystem::path& name,
                                             const walk_options& options) const {
    return sys::raising([&](error& err) { return walk(name, options, err); });
}

recursive_directory_iterator directory::walk(const filesystem::path& name,
                                             const walk_options& options,
                                             error& err) const noexcept {
    return guarded(err, recursive_directory_iterator(), [&] {
        recursive_directory_iterator it;
        if (m_fd < 0) {
            fail_in(err, who::walk, m_path, name, EBADF);
            return it;
        }
        unique_fd root(-1);
        if (const int e = sys::open_beneath(m_fd, text_of(name), O_RDONLY | O_DIRECTORY, root)) {
            resolve_failed(err, who::walk, m_path, name, e);
            return it;
        }
        // The walk keeps a descriptor of this directory of its own, so that
        // it outlives the handle.
        unique_fd base(::fcntl(m_fd, F_DUPFD_CLOEXEC, 0));
        if (!base.valid()) {
            fail_in(err, who::walk, m_path, name, detail::system_error_code());
            return it;
        }
        try {
            it.m_entry = sys::walk_beneath(it.m_state, base, root, name, options);
        } catch (const filesystem_error& failure) {
            // Setting up the root's level is this member's step; a failed
            // first read is the walk's own, as its increments report it.
            if (failure.who() == sys::who::recursive_directory_iterator_constructor)
                fail_in(err, who::walk, m_path, name, failure.system_code());
            else
                err = error(failure);
            it = recursive_directory_iterator();
        }
        return it;
    });
}

std::string directory::read_file(const filesystem::path& name) const {
    return sys::raising([&](error& err) { return read_file(name, err); });
}

std::string directory::read_file(const filesystem::path& name, error& err) const noexcept {
    return guarded(err, std::string(), [&] {
        std::string out;
        if (m_fd < 0) {
            fail_in(err, who::read_file, m_path, name, EBADF);
            return out;
        }
        // The kind is read first, so that nothing is opened for reading
        // before it is known to be a regular file.
        const int e = read_regular(
            [&](unique_fd& fd) {
                struct stat st;
                if (const int got = sys::stat_beneath(m_fd, text_of(name), st))
                    return got;
                if (!S_ISREG(st.st_mode))
                    return EINVAL;
                return sys::open_beneath(m_fd, text_of(name), O_RDONLY | O_NONBLOCK, fd);
            },
            out);
        if (e != 0) {
            resolve_failed(err, who::read_file, m_path, name, e);
            out.clear();
        }
        return out;
    });
}

std::string read_file(const path& ph) {
    return sys::raising([&](error& err) { return read_file(ph, err); });
}

std::string read_file(const path& ph, error& err) noexcept {
    return guarded(err, std::string(), [&] {
        std::string out;
        const int e = read_regular(
            [&](unique_fd& fd) {
                struct stat st;
                if (sys::with_name(ph, -1, [&](const char* n) { return ::stat(n, &st); }) != 0)
                    return errno;
                if (!S_ISREG(st.st_mode))
                    return EINVAL;
                fd.reset(sys::with_name(ph, -1, [](const char* n) {
                    return ::open(n, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                }));
                return fd.valid() ? 0 : errno;
            },
            out);
        if (e != 0) {
            sys::fail(err, sys::who::read_file, ph, e);
            out.clear();
        }
        return out;
    });
}

} // namespace filesystem
} // namespace ketra
