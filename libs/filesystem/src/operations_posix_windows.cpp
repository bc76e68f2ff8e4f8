// Operations on the file system of a POSIX host: status queries, modifying
// operations, directory iteration, recursive removal and the working
// directory.

#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/path.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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
const char* const remove_who = "ketra::filesystem::remove";

// The end iterator that the operations below compare against.
const directory_iterator end_itr;

static_assert(sizeof(static_cast<struct dirent*>(nullptr)->d_name) >= NAME_MAX + 1,
              "a dirent record must hold any name");

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads the next entry of stream into rec, which the caller owns. Returns 0
// with found telling whether there was an entry, or the error number of a
// failed read.
int read_dir_entry(DIR* stream, struct dirent& rec, bool& found) {
    if (::sysconf(_SC_THREAD_SAFE_FUNCTIONS) >= 0) {
        struct dirent* result = nullptr;
        // readdir_r is deprecated in the C library, but it is the reentrant read
        // promised where the system offers thread-safe functions; silence that
        // one warning here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const int err = ::readdir_r(stream, &rec, &result);
#pragma GCC diagnostic pop
        found = result != nullptr;
        return err;
    }
    errno = 0;
    const struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
        found = false;
        return errno;
    }
    // The stream's own record is overwritten by the next read through any
    // thread: copy what is used at once.
    const std::size_t len = ::strnlen(entry->d_name, sizeof rec.d_name - 1);
    std::memcpy(rec.d_name, entry->d_name, len);
    rec.d_name[len] = '\0';
    rec.d_ino = entry->d_ino;
#ifdef _DIRENT_HAVE_D_TYPE
    rec.d_type = entry->d_type;
#endif
    found = true;
    return 0;
}

} // namespace

namespace detail {

void dir_itr_init(std::shared_ptr<dir_itr_imp>& state, const path& dir) {
    state = std::make_shared<dir_itr_imp>();
    if (dir.empty())
        throw filesystem_error(dir_itr_ctor_who, dir, ENOENT);
    state->m_dir_stream = ::opendir(dir.native_directory_string().c_str());
    if (state->m_dir_stream == nullptr)
        throw filesystem_error(dir_itr_ctor_who, dir, system_error_code());
    state->m_full_path = dir;
    // A placeholder last element for each entry's name to replace; it keeps
    // the root of "/" in place.
    state->m_full_path.m_path_append("dummy", no_check);
    dir_itr_increment(state);
}

void dir_itr_increment(std::shared_ptr<dir_itr_imp>& state) {
    dir_itr_imp& imp = *state;
    struct dirent rec;
    for (;;) {
        bool found = false;
        const int err = read_dir_entry(imp.m_dir_stream, rec, found);
        if (err != 0)
            throw filesystem_error(dir_itr_incr_who, imp.m_full_path, err);
        if (!found) {
            state.reset(); // this iterator only; other holders keep the record
            return;
        }
        if (!is_dot_or_dot_dot(rec.d_name)) {
            imp.m_full_path.m_replace_leaf(rec.d_name);
            return;
        }
    }
}

const path& dir_itr_dereference(const std::shared_ptr<dir_itr_imp>& state) {
    return state->m_full_path;
}

} // namespace detail

namespace {

bool is_empty_directory(const path& ph) {
    return directory_iterator(ph) == end_itr;
}

// Recursive removal walks the tree by descriptors: each directory is opened
// relative to its parent's descriptor without following links, and each
// entry is removed relative to the descriptor of the directory that holds it.
// Swapping a directory inside the tree for a symbolic link therefore never
// makes the walk leave the tree.

// Where an entry sits, kept only to name it in an error report: the chain of
// names from the top path down. name is the entry's name relative to the
// descriptor it is reached through (for the top place, the top path's text).
struct entry_place {
    const entry_place* parent; // the directory holding the entry; null at the top
    const char* name;
    const path* top; // set on the top place only
};

path full_path_of(const entry_place& place) {
    if (place.parent == nullptr)
        return *place.top;
    path result = full_path_of(*place.parent);
    result.m_path_append("dummy", no_check);
    result.m_replace_leaf(place.name);
    return result;
}

// Reports a failure on the entry at place, reached through dfd. When its
// status cannot be read any more (it vanished, or its directory cannot be
// searched), that is what is reported, as the status query would.
[[noreturn]] void throw_entry_error(int dfd, const entry_place& place, const char* who, int err) {
    struct stat st;
    if (::fstatat(dfd, place.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int stat_err = detail::system_error_code();
        throw filesystem_error("ketra::filesystem::is_directory", full_path_of(place), stat_err);
    }
    throw filesystem_error(who, full_path_of(place), err);
}

// A directory that is still not empty may be reported either way.
int removal_error(int err) {
    return err == EEXIST ? ENOTEMPTY : err;
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct dir_stream_closer {
    void operator()(DIR* d) const { ::closedir(d); }
};

std::uintmax_t remove_all_aux(int dfd, const entry_place& place, bool maybe_dir);

// Removes everything inside the directory open as fd (taken over) at dir.
std::uintmax_t remove_contents(int fd, const entry_place& dir) {
    fd_closer owner{fd};
    const std::unique_ptr<DIR, dir_stream_closer> stream(::fdopendir(fd));
    if (!stream)
        throw filesystem_error(dir_itr_ctor_who, full_path_of(dir), detail::system_error_code());
    owner.fd = -1; // the stream owns it now
    const int stream_fd = ::dirfd(stream.get());

    // Two records taking turns, so that the last entry handed out survives
    // reads of "." and ".." for a read failure to name it.
    struct dirent recs[2];
    int cur = -1;
    std::uintmax_t count = 0;
    for (;;) {
        const int next = cur == 0 ? 1 : 0;
        bool found = false;
        const int err = read_dir_entry(stream.get(), recs[next], found);
        if (err != 0) {
            const entry_place last{&dir, cur < 0 ? "dummy" : recs[cur].d_name, nullptr};
            throw filesystem_error(dir_itr_incr_who, full_path_of(last), err);
        }
        if (!found)
            return count;
        if (is_dot_or_dot_dot(recs[next].d_name))
            continue;
        cur = next;
        bool maybe_dir = true;
#ifdef _DIRENT_HAVE_D_TYPE
        maybe_dir = recs[cur].d_type == DT_DIR || recs[cur].d_type == DT_UNKNOWN;
#endif
        const entry_place child{&dir, recs[cur].d_name, nullptr};
        count += remove_all_aux(stream_fd, child, maybe_dir);
    }
}

// Removes the entry at place, reached through dfd, with everything below it.
// maybe_dir false means the system already reported it as a non-directory.
std::uintmax_t remove_all_aux(int dfd, const entry_place& place, bool maybe_dir) {
    // An entry that keeps changing between a directory and something else is
    // retried a few times, then its last failure is reported.
    const int attempts = 4;
    int err = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (maybe_dir) {
            const int fd =
                ::openat(dfd, place.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                const std::uintmax_t count = 1 + remove_contents(fd, place);
                if (::unlinkat(dfd, place.name, AT_REMOVEDIR) == 0)
                    return count;
                throw_entry_error(dfd, place, remove_who,
                                  removal_error(detail::system_error_code()));
            }
            err = detail::system_error_code();
            // A link, or no directory: removed as a non-directory below.
            if (err != ELOOP && err != ENOTDIR)
                throw_entry_error(dfd, place, dir_itr_ctor_who, err);
        }
        if (::unlinkat(dfd, place.name, 0) == 0)
            return 1;
        err = detail::system_error_code();
        if (err != EISDIR)
            break;
        maybe_dir = true; // it became a directory: go the directory way
    }
    throw_entry_error(dfd, place, remove_who, removal_error(err));
}

} // namespace

bool _is_empty(const path& ph) {
    struct stat st;
    if (!stat_path(ph, st))
        throw filesystem_error("ketra::filesystem::is_empty", ph, detail::system_error_code());
    return S_ISDIR(st.st_mode) ? is_empty_directory(ph) : st.st_size == 0;
}

std::uintmax_t remove_all(const path& ph) {
    if (!exists(ph) && !symbolic_link_exists(ph))
        return 0;
    // The top path itself is never followed either: a link there is removed
    // as a link.
    struct stat st;
    if (::lstat(ph.string().c_str(), &st) != 0)
        throw filesystem_error("ketra::filesystem::is_directory", ph, detail::system_error_code());
    const entry_place top{nullptr, ph.string().c_str(), &ph};
    return remove_all_aux(AT_FDCWD, top, S_ISDIR(st.st_mode));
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

path current_path() {
    // The buffer of a too small attempt is released before the next one.
    for (std::size_t size = 32;; size *= 2) {
        const std::unique_ptr<char[]> buf(new char[size]);
        if (::getcwd(buf.get(), size) != nullptr)
            return path(buf.get(), native);
        const int err = detail::system_error_code();
        if (err != ERANGE)
            throw filesystem_error("ketra::filesystem::current_path", path(), err);
    }
}

const path& initial_path() {
    // Filled by the first call that succeeds; a failed call leaves it empty
    // for the next one to try again.
    static path stored;
    if (stored.empty())
        stored = current_path();
    return stored;
}

path complete(const path& ph, const path& base) {
    return completed(ph, base);
}

path system_complete(const path& ph) {
    // The working directory is read only when it is needed.
    if (ph.empty() || ph.is_complete())
        return ph;
    return completed(ph, current_path());
}

} // namespace filesystem
} // namespace ketra
