// Publishing whole files atomically, and private temporary directories.
//
// A new file is staged in the target's own directory, so that the last step
// stays within one file system, and flushed to storage; one system call then
// publishes it under the target's name, either completely or not at all: a
// link, which refuses an existing entry by itself, or a rename, which
// replaces one in a single step. The staged file is unnamed where the file
// system offers that and the calling thread's descriptor table in the proc
// file system is shown to name it for the link, else it has a temporary
// name made by an exclusive create; before publishing, every failure removes
// it. The directory is opened once and every later step is made relative to
// it, so that all of them act in the same directory.

#include "detail.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/path.hpp"
#include "report.hpp"
#include "staging.hpp"
#include "system.hpp"
#include "who.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace ketra {
namespace filesystem {

namespace {

using sys::raising;
using sys::unique_fd;
namespace who = sys::who;

// The target of a file staged in a directory the caller opened: only its
// leaf is known.
const path no_path;

// How many names are drawn, each after the one before was found taken,
// before EEXIST is reported.
constexpr int name_attempts = 64;
// Random characters in every name made here: 62^12, about 2^71 names.
constexpr std::size_t random_chars = sys::temp_random_chars;

// The next value of a splitmix64 sequence whose state is state.
std::uint64_t next_mixed(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// Fills out with random_chars characters from [0-9A-Za-z], drawn from the
// system's random source. Where that fails (a kernel without it, a pool not
// yet ready at boot) they come from a sequence seeded by the clock, the
// stack's address and a count of such calls in the process: guessable, but
// names are always created exclusively, so a guess costs only another draw.
void random_name_chars(char* out) {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[random_chars];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<std::uint64_t> calls{0};
        std::uint64_t state =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        state ^= reinterpret_cast<std::uintptr_t>(&state);
        state ^= calls.fetch_add(1, std::memory_order_relaxed) * 0xd1b54a32d192ed03u;
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(next_mixed(state) >> 56);
    }
    for (std::size_t i = 0; i < random_chars; ++i)
        out[i] = alphabet[bytes[i] % (sizeof alphabet - 1)];
}

// The content of one target on its way there: the target's directory, open,
// and the new file in it, unnamed or under a temporary name. When the object
// dies, the file is closed and a temporary name it still holds is removed,
// so that a failure at any step before publishing leaves nothing behind.
class staged_file {
public:
    explicit staged_file(const path& to) : m_to(to) {}
    // For a target named leaf in a directory the caller opens.
    explicit staged_file(const char* leaf) : m_to(no_path), m_leaf(leaf) {}
    ~staged_file() {
        if (m_temp_made)
            ::unlinkat(m_dir.get(), m_temp, 0);
    }
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    // Opens the target's directory and creates the new file there with the
    // permission bits mode (less the umask). Returns 0, or the error number
    // of the call that failed.
    int create(mode_t mode) {
        // The name is later handed over on its own, relative to the
        // directory: both parts must be nameable.
        if (!sys::nameable(m_to))
            return EINVAL;
        m_leaf = m_to.leaf();
        if (m_leaf.empty())
            return ENOENT; // as for opening the empty path
        const auto open_dir = [this](int how) {
            return sys::with_name(m_to.branch_path(), -1, [how](const char* name) {
                return ::open(*name != '\0' ? name : ".", how | O_DIRECTORY | O_CLOEXEC);
            });
        };
        // Opened for reading, so that it can be flushed; a directory that may
        // be written and searched but not read is opened for the calls made
        // relative to it only, which need no more.
        int dir = open_dir(O_RDONLY);
#ifdef O_PATH
        if (dir < 0 && errno == EACCES) {
            dir = open_dir(O_PATH);
            m_dir_flushable = false;
        }
#endif
        if (dir < 0)
            return errno;
        return create_in(dir, m_dir_flushable, mode);
    }

    // Creates the new file in the directory open as dir (taken over; it can
    // be flushed when flushable), under the leaf already set. Returns 0 or
    // the error number of the call that failed.
    int create_in(int dir, bool flushable, mode_t mode) {
        m_dir.reset(dir);
        m_dir_flushable = flushable;
#ifdef O_TMPFILE
        const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            m_file.reset(fd);
            // Only /proc can name an unnamed file for an unprivileged link;
            // where it cannot be shown to name this one, the file is made
            // with a name instead.
            if (find_in_proc(fd)) {
                m_unnamed = true;
                return 0;
            }
            m_file.reset(-1);
        } else {
            const int err = errno;
            // Kernels and file systems without unnamed files refuse them so.
            if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL)
                return err;
        }
#endif
        for (int attempt = 0; attempt < name_attempts; ++attempt) {
            draw_temp_name();
            const int named = ::openat(dir, m_temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (named >= 0) {
                m_file.reset(named);
                m_temp_made = true;
                return 0;
            }
            const int err = errno;
            if (err != EEXIST)
                return err;
        }
        return EEXIST;
    }

    // The new file, open for writing.
    int fd() const noexcept {
        return m_file.get();
    }

    // The target's directory, open, and the target's name in it.
    int dir() const noexcept {
        return m_dir.get();
    }
    const std::string& leaf() const noexcept {
        return m_leaf;
    }

    // Flushes the new file to storage (unless flush is false), publishes it
    // under the target's name as how says, then flushes the directory (the
    // same, and where it could be opened for reading) and closes both.
    // Returns 0, or the error number of the call that failed. A failure
    // after the publishing call itself leaves the new file published.
    int put_in_place(publish how, bool flush = true) {
        if (flush && ::fsync(m_file.get()) != 0)
            return errno;
        if (const int err = m_unnamed ? link_unnamed(how) : rename_named(how))
            return err;
        if (flush && m_dir_flushable && ::fsync(m_dir.get()) != 0)
            return errno;
        if (m_file.valid() && !m_file.close())
            return errno;
        if (!m_dir.close())
            return errno;
        if (m_table.valid() && !m_table.close())
            return errno;
        return 0;
    }

private:
    // Opens the calling thread's descriptor table in /proc, as m_table, with
    // fd's entry in it named in m_fd_name; true only when that entry is shown
    // to reach the file open as fd (sys::find_in_proc says how).
#ifdef O_TMPFILE
    bool find_in_proc(int fd) {
        return sys::find_in_proc(fd, m_table, m_fd_name);
    }
#endif

    void draw_temp_name() {
        sys::draw_temp_name(m_temp, m_leaf);
    }

    // Publishes the unnamed file: linked under the target's name, which
    // fails with EEXIST where any entry is; or, to replace, linked under a
    // temporary name and renamed over the target, since only a named file
    // can be renamed.
    int link_unnamed(publish how) {
        const int dir = m_dir.get();
        if (how == publish::no_replace)
            return ::linkat(m_table.get(), m_fd_name, dir, m_leaf.c_str(), AT_SYMLINK_FOLLOW) == 0
                       ? 0
                       : errno;
        for (int attempt = 0;; ++attempt) {
            if (attempt == name_attempts)
                return EEXIST;
            draw_temp_name();
            if (::linkat(m_table.get(), m_fd_name, dir, m_temp, AT_SYMLINK_FOLLOW) == 0)
                break;
            const int err = errno;
            if (err != EEXIST)
                return err;
        }
        m_temp_made = true;
        if (::renameat(dir, m_temp, dir, m_leaf.c_str()) != 0)
            return errno;
        m_temp_made = false;
        return 0;
    }

    // Publishes the file under its temporary name. The file is closed first,
    // so that a failing close still leaves the target alone.
    int rename_named(publish how) {
        if (!m_file.close())
            return errno;
        if (const int err = sys::publish_named(m_dir.get(), m_temp, m_leaf.c_str(), how))
            return err;
        m_temp_made = false;
        return 0;
    }

    const path& m_to;
    std::string m_leaf;
    unique_fd m_dir{-1};
    unique_fd m_file{-1};
    unique_fd m_table{-1}; // the descriptor table in /proc that names m_file
    bool m_unnamed = false;
    bool m_dir_flushable = true; // m_dir is open for reading, not only as a place
    bool m_temp_made = false;    // m_temp names an entry made by this object
    char m_temp[sys::temp_name_size] = {};
    char m_fd_name[16] = {}; // the unnamed file's entry in m_table
};

// Gives the staged file, before it is published, what flags ask for: the
// permission bits of the regular file it is to replace, and the source's
// modification time (source null: none). Returns 0 or the error number.
int settle(const staged_file& file, publish how, publish_flags flags, const struct stat* source) {
    if (how == publish::replace &&
        (flags & publish_flags::keep_existing_mode) != publish_flags::none) {
        struct stat old;
        if (::fstatat(file.dir(), file.leaf().c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(old.st_mode) && ::fchmod(file.fd(), sys::copy_mode(old)) != 0)
                return errno;
        } else if (errno != ENOENT) {
            return errno;
        }
    }
    if (source != nullptr && (flags & publish_flags::keep_time) != publish_flags::none) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = source->st_mtim;
        if (::futimens(file.fd(), times) != 0)
            return errno;
    }
    return 0;
}

bool flushed(publish_flags flags) {
    return (flags & publish_flags::unflushed) == publish_flags::none;
}

constexpr mode_t new_file_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// Writes data into file, created with the result err, and publishes it as
// how and flags say. Returns 0, or the error number of the call that failed.
int write_into(staged_file& file, int err, const std::string& data, publish how,
               publish_flags flags) {
    if (err == 0 && !sys::write_all(file.fd(), data.data(), data.size()))
        err = errno;
    if (err == 0)
        err = settle(file, how, flags, nullptr);
    if (err == 0)
        err = file.put_in_place(how, flushed(flags));
    return err;
}

int write_staged(const path& to, const std::string& data, publish how, publish_flags flags) {
    staged_file file(to);
    return write_into(file, file.create(new_file_mode), data, how, flags);
}

// Copies the source open as in (with status st) through buf into a new file
// staged for to and publishes it as how and flags say; in is closed. Returns
// 0, or the error number of the call that failed.
int copy_staged(unique_fd& in, const struct stat& st, char* buf, const path& to, publish how,
                publish_flags flags) {
    staged_file file(to);
    int err = file.create(sys::copy_mode(st));
    if (err == 0 && !sys::copy_data(in.get(), file.fd(), st, buf))
        err = errno;
    if (err == 0 && !in.close())
        err = errno;
    if (err == 0)
        err = settle(file, how, flags, &st);
    if (err == 0)
        err = file.put_in_place(how, flushed(flags));
    return err;
}

} // namespace

namespace sys {

// "." and the start of the target's name, then "." and random characters,
// then ".tmp", so that a file left by a crash is hidden and tells what it
// was meant to become.
void draw_temp_name(char* out, const std::string& leaf) {
    const std::size_t keep = leaf.size() < leaf_in_temp_name ? leaf.size() : leaf_in_temp_name;
    char* p = out;
    *p++ = '.';
    std::memcpy(p, leaf.data(), keep);
    p += keep;
    *p++ = '.';
    random_name_chars(p);
    p += random_chars;
    std::memcpy(p, ".tmp", 5);
}

// A rename that replaces, or one that refuses an existing target. Where
// the file system cannot rename without replacing, a link refuses one
// instead, and the temporary name is removed after it.
int publish_named(int dir, const char* temp, const char* leaf, publish how) {
    if (how == publish::replace)
        return ::renameat(dir, temp, dir, leaf) == 0 ? 0 : errno;
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(dir, temp, dir, leaf, RENAME_NOREPLACE) == 0)
        return 0;
    const int err = errno;
    if (!lacks_flag(err))
        return err;
#endif
    if (::linkat(dir, temp, dir, leaf, 0) != 0)
        return errno;
    if (::unlinkat(dir, temp, 0) != 0)
        return errno;
    return 0;
}

int write_file_atomic_at(int dir, bool flushable, const char* leaf, const std::string& data,
                         publish how) {
    // Owned at once, so that the directory is closed should building the
    // staged file's names run out of memory before create_in takes it over.
    unique_fd owned(dir);
    staged_file file(leaf);
    return write_into(file, file.create_in(owned.release(), flushable, new_file_mode), data, how,
                      publish_flags::none);
}

} // namespace sys

void write_file_atomic(const path& to, const std::string& data, publish mode, publish_flags flags,
                       error& err) noexcept {
    try {
        if (const int e = write_staged(to, data, mode, flags))
            sys::fail(err, who::write_file_atomic, to, e);
        else
            err.clear();
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
    }
}

void write_file_atomic(const path& to, const std::string& data, publish mode, error& err) noexcept {
    write_file_atomic(to, data, mode, publish_flags::none, err);
}

void write_file_atomic(const path& to, const std::string& data, publish mode, publish_flags flags) {
    raising([&](error& err) { write_file_atomic(to, data, mode, flags, err); });
}

void write_file_atomic(const path& to, const std::string& data, publish mode) {
    raising([&](error& err) { write_file_atomic(to, data, mode, err); });
}

void copy_file_atomic(const path& from, const path& to, publish mode, publish_flags flags,
                      error& err) noexcept {
    try {
        const std::unique_ptr<char[]> buf(new char[sys::copy_block_size]);
        struct stat st;
        unique_fd in(sys::open_copy_source(from, st));
        if (!in.valid()) {
            sys::fail_errno(err, who::copy_file_atomic, from, to);
            return;
        }
        if (const int e = copy_staged(in, st, buf.get(), to, mode, flags))
            sys::fail(err, who::copy_file_atomic, from, to, e);
        else
            err.clear();
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
    }
}

void copy_file_atomic(const path& from, const path& to, publish mode, error& err) noexcept {
    copy_file_atomic(from, to, mode, publish_flags::none, err);
}

void copy_file_atomic(const path& from, const path& to, publish mode, publish_flags flags) {
    raising([&](error& err) { copy_file_atomic(from, to, mode, flags, err); });
}

void copy_file_atomic(const path& from, const path& to, publish mode) {
    raising([&](error& err) { copy_file_atomic(from, to, mode, err); });
}

void sync_file_system(const path& ph, error& err) noexcept {
    // Any descriptor of the file system will do; opened without blocking,
    // so that a FIFO at ph cannot hold the call up.
    unique_fd fd(sys::with_name(ph, -1, [](const char* name) {
        return ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (!fd.valid() || ::syncfs(fd.get()) != 0 || !fd.close()) {
        sys::fail_errno(err, who::sync_file_system, ph);
        return;
    }
    err.clear();
}

void sync_file_system(const path& ph) {
    raising([&](error& err) { sync_file_system(ph, err); });
}

path temp_directory_path() {
    const char* const env = std::getenv("TMPDIR");
    if (env != nullptr && *env != '\0') {
        path dir(env, native);
        struct stat st;
        if (sys::stat_path(dir, st) && S_ISDIR(st.st_mode))
            return dir;
    }
    return path("/tmp", native);
}

path create_temp_directory(const path& parent, const std::string& prefix, error& err) noexcept {
    // One name, in parent itself.
    if (prefix.find('/') != std::string::npos) {
        sys::fail(err, who::create_temp_directory, parent, EINVAL);
        return path();
    }
    try {
        std::string name = prefix;
        name.resize(prefix.size() + random_chars);
        for (int attempt = 0; attempt < name_attempts; ++attempt) {
            random_name_chars(&name[prefix.size()]);
            path dir = parent / path(name, no_check);
            if (sys::with_name(dir, -1, [](const char* p) { return ::mkdir(p, S_IRWXU); }) == 0) {
                err.clear();
                return dir;
            }
            const int e = detail::system_error_code();
            if (e != EEXIST) {
                sys::fail(err, who::create_temp_directory, parent, e);
                return path();
            }
        }
        sys::fail(err, who::create_temp_directory, parent, EEXIST);
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
    }
    return path();
}

path create_temp_directory(const path& parent, const std::string& prefix) {
    return raising([&](error& err) { return create_temp_directory(parent, prefix, err); });
}

} // namespace filesystem
} // namespace ketra
