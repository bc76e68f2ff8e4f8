// Operations on the file system of a POSIX host: status queries, modifying
// operations, directory iteration, recursive removal and the working
// directory.

#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/path.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

namespace ketra {
namespace filesystem {

namespace {

// stat of a path's stored text; errno is left as the call set it.
bool stat_path(const path& ph, struct stat& st) {
    return ::stat(ph.string().c_str(), &st) == 0;
}

} // namespace

// ==== status queries ==========================================================

bool possible_large_file_size_support() {
    return true;
}

bool exists(const path& ph) {
    struct stat st;
    if (stat_path(ph, st))
        return true;
    // Only these two numbers say that the entry is not there; any other
    // failure (no permission to search, a loop of links) means it may be.
    const int err = detail::system_error_code();
    return err != ENOENT && err != ENOTDIR;
}

bool symbolic_link_exists(const path& ph) {
    struct stat st;
    return ::lstat(ph.native_file_string().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_directory(const path& ph) {
    struct stat st;
    if (::stat(ph.native_directory_string().c_str(), &st) != 0)
        throw filesystem_error("ketra::filesystem::is_directory", ph, detail::system_error_code());
    return S_ISDIR(st.st_mode);
}

std::int64_t file_size(const path& ph) {
    struct stat st;
    if (!stat_path(ph, st))
        throw filesystem_error("ketra::filesystem::file_size", ph, detail::system_error_code());
    if (S_ISDIR(st.st_mode))
        throw filesystem_error("ketra::filesystem::file_size", ph, "invalid: is a directory",
                               is_a_directory);
    return st.st_size;
}

std::time_t last_write_time(const path& ph) {
    struct stat st;
    if (!stat_path(ph, st))
        throw filesystem_error("ketra::filesystem::last_write_time", ph,
                               detail::system_error_code());
    return st.st_mtime;
}

bool equivalent(const path& ph1, const path& ph2) {
    struct stat st1;
    struct stat st2;
    const bool ok1 = stat_path(ph1, st1);
    const int err1 = ok1 ? 0 : detail::system_error_code(); // before the second call
    const bool ok2 = stat_path(ph2, st2);
    if (ok1 && ok2)
        return st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino && st1.st_size == st2.st_size &&
               st1.st_mtime == st2.st_mtime;
    if (ok1 || ok2)
        return false;
    throw filesystem_error("ketra::filesystem::equivalent", ph1, err1);
}

// ==== modifying operations ======================================================

bool create_directory(const path& ph) {
    if (::mkdir(ph.native_directory_string().c_str(), S_IRWXU | S_IRWXG | S_IRWXO) == 0)
        return true;
    const int err = detail::system_error_code();
    if (err != EEXIST)
        throw filesystem_error("ketra::filesystem::create_directory", ph, err);
    // Something is there already: fine when it is a directory.
    if (!is_directory(ph))
        throw filesystem_error("ketra::filesystem::create_directory", ph,
                               "path exists and is not a directory", not_a_directory);
    return false;
}

namespace {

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

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }

    // Closes the descriptor now; false when close fails (errno tells why).
    // The descriptor is given up either way.
    bool close() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

// copy_file moves data through one heap buffer of this many bytes.
constexpr std::size_t copy_block_size = 32768;

[[noreturn]] void throw_rename_error(const path& from, const path& to, int err) {
    throw filesystem_error("ketra::filesystem::rename", from, to, err);
}

// Renames from to to without ever replacing an entry that exists as seen by
// exists(): where the system can, the refusal is made by the rename call
// itself, so a target that appears after the caller's own test is not
// overwritten either. Returns 0 or the error number of the failed call.
int rename_no_replace(const path& from, const path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.string().c_str(), AT_FDCWD, to.string().c_str(),
                    RENAME_NOREPLACE) == 0)
        return 0;
    const int err = detail::system_error_code();
    if (err == EEXIST) {
        // A dangling symbolic link does not exist for exists(), so it is
        // replaced like a missing entry; anything else is refused.
        if (!symbolic_link_exists(to) || exists(to))
            return EEXIST;
    } else if (err != EINVAL && err != ENOSYS) {
        return err;
    }
    // The file system or kernel does not know the flag (or the target is a
    // dangling link): an ordinary rename.
#endif
    if (::rename(from.string().c_str(), to.string().c_str()) == 0)
        return 0;
    return detail::system_error_code();
}

} // namespace

bool remove(const path& ph) {
    // A dangling symbolic link does not exist for exists() but is removed.
    if (!exists(ph) && !symbolic_link_exists(ph))
        return false;
    if (std::remove(ph.string().c_str()) != 0) {
        int err = detail::system_error_code();
        // Some systems report a non-empty directory as EEXIST.
        if (err == EEXIST)
            err = ENOTEMPTY;
        throw filesystem_error("ketra::filesystem::remove", ph, err);
    }
    return true;
}

void rename(const path& from, const path& to) {
    if (exists(to))
        throw_rename_error(from, to, EEXIST);
    const int err = rename_no_replace(from, to);
    if (err != 0)
        throw_rename_error(from, to, err);
}

void last_write_time(const path& ph, std::time_t new_time) {
    struct stat st;
    if (!stat_path(ph, st))
        throw filesystem_error("ketra::filesystem::last_write_time", ph,
                               detail::system_error_code());
    // Only the modification time changes; the access time is set back to
    // the value just read.
    ::utimbuf times;
    times.actime = st.st_atime;
    times.modtime = new_time;
    if (::utime(ph.string().c_str(), &times) != 0)
        throw filesystem_error("ketra::filesystem::last_write_time", ph,
                               detail::system_error_code());
}

namespace detail {

void throw_copy_file_error(const path& from, const path& to) {
    throw filesystem_error("ketra::filesystem::copy_file", from, to, system_error_code());
}

} // namespace detail

// Every failure is raised right after the failing call, while errno still
// holds its number; the descriptors and the buffer are released by their
// owners as the exception leaves. A target created before a failure stays.
void copy_file(const path& from, const path& to) {
    const std::unique_ptr<char[]> buf(new char[copy_block_size]);

    struct stat from_stat;
    if (!stat_path(from, from_stat))
        detail::throw_copy_file_error(from, to);

    unique_fd in(::open(from.string().c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid())
        detail::throw_copy_file_error(from, to);

    // Exclusive creation: an existing target of any kind is never touched.
    // The new file gets the source's permission bits, less the umask.
    unique_fd out(::open(to.string().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                         from_stat.st_mode & 07777));
    if (!out.valid())
        detail::throw_copy_file_error(from, to);

    for (;;) {
        const ssize_t got = ::read(in.get(), buf.get(), copy_block_size);
        if (got == 0)
            break;
        if (got < 0)
            detail::throw_copy_file_error(from, to);
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::write(out.get(), buf.get() + done, static_cast<std::size_t>(got - done));
            if (put < 0)
                detail::throw_copy_file_error(from, to);
            done += put;
        }
    }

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

// ==== directory iteration, emptiness test, recursive removal =====================

// ==== working directory and completion ============================================

} // namespace filesystem
} // namespace ketra
