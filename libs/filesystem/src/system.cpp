// The system layer's rules, each written once: stat and lstat of a path,
// the status read reported into an error, the non-throwing directory
// reader, the copy kernel shared by copy_file and publishing, and the
// conversions between a time in seconds and nanoseconds and a count of
// nanoseconds, and how a walk gives up a directory's descriptor and opens
// it again. Internal to the library: nothing in it is exported.

#include "system.hpp"

#include "detail.hpp"
#include "report.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace ketra {
namespace filesystem {
namespace sys {

bool stat_path(const path& ph, struct stat& st) noexcept {
    return with_name(ph, -1, [&](const char* name) { return ::stat(name, &st); }) == 0;
}

bool lstat_path(const path& ph, struct stat& st) noexcept {
    return with_name(ph, -1, [&](const char* name) { return ::lstat(name, &st); }) == 0;
}

bool stat_or_fail(const char* who, const path& ph, struct stat& st, error& err) noexcept {
    if (!stat_path(ph, st)) {
        fail_errno(err, who, ph);
        return false;
    }
    err.clear();
    return true;
}

const struct dirent* read_entry(DIR* stream, read_mode mode, struct dirent& rec, const char* who,
                                const path& failed, error& report) noexcept {
    const struct dirent* entry = nullptr;
    const int err = read_next(stream, mode, rec, entry);
    if (err != 0) {
        fail(report, who, failed, err);
        return nullptr;
    }
    report.clear();
    return entry;
}

// ---- times ----------------------------------------------------------------------

namespace {

constexpr std::int64_t ns_per_s = 1000000000;

} // namespace

bool to_ns(std::int64_t sec, std::int64_t nsec, std::int64_t& out) noexcept {
    if (sec < 0 && nsec >= 0) {
        sec += 1;
        nsec -= ns_per_s;
    }
    std::int64_t product = 0;
    if (__builtin_mul_overflow(sec, ns_per_s, &product)) {
        out = sec < 0 ? INT64_MIN : INT64_MAX;
        return false;
    }
    if (__builtin_add_overflow(product, nsec, &out)) {
        out = nsec < 0 ? INT64_MIN : INT64_MAX;
        return false;
    }
    return true;
}

bool from_ns(std::int64_t ns, struct timespec& out) noexcept {
    // Rounded down to whole seconds, so that the nanoseconds part lies in
    // [0, 10^9) before the epoch too.
    std::int64_t sec = ns / ns_per_s;
    std::int64_t nsec = ns % ns_per_s;
    if (nsec < 0) {
        nsec += ns_per_s;
        sec -= 1;
    }
    out.tv_sec = static_cast<std::time_t>(sec);
    out.tv_nsec = static_cast<long>(nsec);
    return static_cast<std::int64_t>(out.tv_sec) == sec;
}

// ---- copying a file's bytes -------------------------------------------------------

namespace {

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

unique_dir open_stream(unique_fd& fd) noexcept {
    unique_dir stream(::fdopendir(fd.get()));
    if (stream)
        fd.release(); // the stream owns it now
    return stream;
}

// ---- trees of any depth with a bounded number of descriptors ----------------

std::size_t descriptor_budget() noexcept {
    constexpr std::size_t most = 32;
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return most;
    const rlim_t quarter = rl.rlim_cur / 4;
    return quarter >= most ? most : quarter < 2 ? 2 : static_cast<std::size_t>(quarter);
}

int give_up(dir_level& lv, read_mode mode) {
    if (!lv.identified) {
        struct stat st;
        if (::fstat(lv.fd, &st) != 0) {
            const int err = errno;
            return err;
        }
        lv.set_identity(st);
    }
    if (lv.stream) {
        for (;;) {
            struct dirent rec;
            const struct dirent* entry = nullptr;
            const int err = read_record(lv.stream.get(), mode, rec, entry);
            if (err != 0) {
                lv.kept_err = err;
                break;
            }
            if (entry == nullptr)
                break;
            if (is_dot_or_dot_dot(entry->d_name))
                continue;
#ifdef _DIRENT_HAVE_D_TYPE
            lv.kept.push_back(static_cast<char>(entry->d_type));
#else
            lv.kept.push_back(0);
#endif
            lv.kept.append(entry->d_name, std::strlen(entry->d_name) + 1);
        }
    }
    lv.stream.reset();
    lv.reopened.reset(-1);
    lv.fd = -1;
    return 0;
}

int reopen_level(dir_level& lv, int dfd, const char* name, bool follow) {
    unique_fd fd(
        ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd.valid()) {
        const int err = errno;
        return err;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        return err;
    }
    if (!lv.same_identity(st))
        return moved_away;
    lv.fd = fd.get();
    lv.reopened = std::move(fd);
    return 0;
}

} // namespace sys
} // namespace filesystem
} // namespace ketra
