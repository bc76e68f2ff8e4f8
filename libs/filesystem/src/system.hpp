// What the library's operation units share about talking to the system: the
// one place where a path's text is handed over, and the owners of
// descriptors and directory streams. Internal to the library: no public
// header includes it, and nothing in it is exported (hidden visibility).
#ifndef KETRA_FILESYSTEM_SRC_SYSTEM_HPP
#define KETRA_FILESYSTEM_SRC_SYSTEM_HPP

#include "filesystem/path.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace ketra {
namespace filesystem {
namespace sys {

// Whether the system can be given ph's text as it stands. A path may hold
// any bytes, but a NUL byte would end the text the system reads early, so
// that the call would act on another entry (the part before the byte).
inline bool nameable(const path& ph) noexcept {
    const std::string& s = ph.string();
    return std::memchr(s.data(), '\0', s.size()) == nullptr;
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

// Writes the n bytes at data to fd, repeating the write for the part not yet
// written. True when all are written; false right after the write that
// failed, errno telling why.
bool write_all(int fd, const char* data, std::size_t n);

// Moves every byte of the file open as in, from its offset to its end, to
// the file open as out, at its offset. For a regular source the kernel
// copies (copy_file_range, in calls of at most 1 GiB, until one moves
// nothing); where it cannot copy this pair of files (ENOSYS, EXDEV, EINVAL,
// EOPNOTSUPP, EPERM), or its first call moves nothing (a file whose size says
// less than it holds), the rest goes through buf, copy_block_size bytes per
// read, until a read returns 0. True at the end of the source; false right
// after the call that failed, errno holding its number. Whatever was moved
// before a failure stays in out, a prefix of the source.
bool copy_data(int in, int out, bool regular, char* buf);

// Closes a directory stream owned by a std::unique_ptr.
struct dir_stream_closer {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

} // namespace sys
} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_SRC_SYSTEM_HPP
