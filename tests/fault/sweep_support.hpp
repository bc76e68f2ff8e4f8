// Pieces shared by the fault sweeps: fixture snapshots and the outcome of one
// run of an operation.
#ifndef KETRA_FS_SWEEP_SUPPORT_HPP
#define KETRA_FS_SWEEP_SUPPORT_HPP

#include "filesystem/exception.hpp"
#include "fs_error_capture.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>

namespace sweep {

namespace fs = ketra::filesystem;

// Every file a fixture makes carries this modification time, so that the
// snapshots of two instances of one fixture compare equal.
constexpr std::time_t fixture_time = 1000000000;

inline void file(const std::string& p, const std::string& content) {
    test_support::write_file(p, content);
    const struct utimbuf t = {fixture_time, fixture_time};
    ::utime(p.c_str(), &t);
}

// The fixture most cases start from: root/file ("hello"), root/dir/ holding
// root/dir/x ("x"), and root/link -> file.
inline void basic_tree(const std::string& root) {
    file(root + "/file", "hello");
    test_support::make_dir(root + "/dir");
    file(root + "/dir/x", "x");
    test_support::make_symlink("file", root + "/link");
}

// What root/file holds in sparse_tree: "hello", a hole up to 8192, "world",
// and a hole up to 16384.
inline std::string sparse_content() {
    std::string s(16384, '\0');
    s.replace(0, 5, "hello");
    s.replace(8192, 5, "world");
    return s;
}

// basic_tree, with root/file made sparse_content() by writing its two words
// only, so that the file has holes where the file system keeps them.
inline void sparse_tree(const std::string& root) {
    basic_tree(root);
    const std::string f = root + "/file";
    const int fd = ::open(f.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || ::pwrite(fd, "hello", 5, 0) != 5 || ::pwrite(fd, "world", 5, 8192) != 5 ||
        ::ftruncate(fd, 16384) != 0)
        throw std::runtime_error("cannot make the sparse file " + f);
    ::close(fd);
    const struct utimbuf t = {fixture_time, fixture_time};
    ::utime(f.c_str(), &t);
}

// A path from a test's own text, whatever names it holds.
constexpr auto P = &test_support::native_path;

// What a tree holds, by path relative to its root: the kind of each entry, and
// for a file its mode, size, content and modification time, for a link its
// target. Directories are described by kind and mode only, since their own
// times and sizes change with their entries.
using snapshot = std::map<std::string, std::string>;

inline snapshot take_snapshot(const std::string& root) {
    static thread_local snapshot* out;
    static thread_local std::size_t prefix;
    snapshot s;
    out = &s;
    prefix = root.size();
    ::nftw(
        root.c_str(),
        [](const char* f, const struct stat* st, int, struct FTW*) {
            std::string rel = std::string(f).substr(prefix);
            std::string d;
            if (S_ISDIR(st->st_mode)) {
                d = "dir " + std::to_string(st->st_mode & 07777);
            } else if (S_ISLNK(st->st_mode)) {
                char buf[4096];
                const ssize_t n = ::readlink(f, buf, sizeof buf);
                d = "link " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            } else {
                d = "file " + std::to_string(st->st_mode & 07777) + " " +
                    std::to_string(st->st_size) + " " + std::to_string(st->st_mtime) + " " +
                    test_support::read_file(f);
            }
            (*out)[rel.empty() ? "." : rel] = d;
            return 0;
        },
        16, FTW_PHYS);
    return s;
}

// s with the modification time of every file written at or after since
// replaced by "new", so that two runs of one case made in different seconds
// compare alike; a time an operation sets to a fixed value stays as it is.
inline snapshot without_times_since(snapshot s, std::time_t since) {
    for (auto& entry : s) {
        std::string& d = entry.second; // "file MODE SIZE MTIME CONTENT"
        if (d.compare(0, 5, "file ") != 0)
            continue;
        const std::size_t size_at = d.find(' ', 5);
        const std::size_t time_at =
            size_at == std::string::npos ? size_at : d.find(' ', size_at + 1);
        const std::size_t end = time_at == std::string::npos ? time_at : d.find(' ', time_at + 1);
        if (end == std::string::npos)
            continue;
        if (std::stoll(d.substr(time_at + 1, end - time_at - 1)) >= static_cast<long long>(since))
            d.replace(time_at + 1, end - time_at - 1, "new");
    }
    return s;
}

// The outcome of one call of an operation: its answer in text, or the
// exception it threw.
struct outcome {
    enum kind_t { returned, fs_error, other_exception } kind = returned;
    std::string value; // the answer, or the type of a foreign exception
    std::string who, path1, path2, what;
    int sys = 0;
    fs::error_code code = fs::no_failure;
    bool any_sys = false; // an expectation that leaves the error number open

    bool operator==(const outcome& o) const {
        if (kind != o.kind)
            return false;
        if (kind != fs_error)
            return value == o.value;
        if (!any_sys && !o.any_sys && (sys != o.sys || what != o.what))
            return false;
        return who == o.who && path1 == o.path1 && path2 == o.path2 &&
               (any_sys || o.any_sys || code == o.code);
    }
};

inline std::ostream& operator<<(std::ostream& os, const outcome& o) {
    switch (o.kind) {
    case outcome::returned:
        return os << "returned " << o.value;
    case outcome::other_exception:
        return os << "threw " << o.value;
    case outcome::fs_error:
        break;
    }
    os << "filesystem_error{who=" << o.who << ", path1=" << o.path1 << ", path2=" << o.path2
       << ", ";
    if (o.any_sys)
        return os << "any error number}";
    return os << "sys=" << o.sys << " (" << std::strerror(o.sys) << "), code=" << o.code
              << ", what=" << o.what << "}";
}

// The classification of an error number, written out here independently of
// the library's own table.
inline fs::error_code classify(int e) {
    switch (e) {
    case EACCES:
        return fs::access_denied;
    case EROFS:
        return fs::read_only_volume;
    case EIO:
        return fs::io_failure;
    case ENAMETOOLONG:
        return fs::name_too_long;
    case ENOENT:
        return fs::no_such_entry;
    case ENOTDIR:
        return fs::not_a_directory;
    case EAGAIN:
    case EBUSY:
    case ETXTBSY:
        return fs::resource_busy;
    case EEXIST:
        return fs::entry_exists;
    case ENOTEMPTY:
        return fs::directory_not_empty;
    case EISDIR:
        return fs::is_a_directory;
    case ENOSPC:
        return fs::no_space_left;
    case ENOMEM:
        return fs::no_memory;
    case EMFILE:
        return fs::too_many_open_files;
    default:
        return fs::unmapped_system_failure;
    }
}

inline outcome answer(const std::string& v) {
    outcome o;
    o.value = v;
    return o;
}

// A failed system call on one path.
inline outcome thrown(const std::string& op, const std::string& p1, int e) {
    outcome o;
    o.kind = outcome::fs_error;
    o.who = "ketra::filesystem::" + op;
    o.path1 = p1;
    o.sys = e;
    o.code = classify(e);
    o.what = test_support::expected_what(o.who, p1, "", std::strerror(e));
    return o;
}

// A failed system call on two paths.
inline outcome thrown(const std::string& op, const std::string& p1, const std::string& p2, int e) {
    outcome o = thrown(op, p1, e);
    o.path2 = p2;
    o.what = test_support::expected_what(o.who, p1, p2, std::strerror(e));
    return o;
}

// A failure the library detects itself.
inline outcome detected(const std::string& op, const std::string& p1, const std::string& message,
                        fs::error_code code) {
    outcome o;
    o.kind = outcome::fs_error;
    o.who = "ketra::filesystem::" + op;
    o.path1 = p1;
    o.code = code;
    o.what = test_support::expected_what(o.who, p1, "", message);
    return o;
}

// The outcome of a failure reported by e, a filesystem_error or an error.
template <class Failure> outcome failure_of(const Failure& e) {
    outcome o;
    o.kind = outcome::fs_error;
    o.who = e.who();
    o.path1 = e.path1().string();
    o.path2 = e.path2().string();
    o.what = e.what();
    o.sys = e.system_code();
    o.code = e.category_code();
    return o;
}

// Runs f and describes what it did.
inline outcome run(const std::function<std::string()>& f) {
    outcome o;
    try {
        o.value = f();
    } catch (const fs::filesystem_error& e) {
        o = failure_of(e);
    } catch (const std::exception& e) {
        o.kind = outcome::other_exception;
        o.value = std::string("std::exception: ") + e.what();
    } catch (...) {
        o.kind = outcome::other_exception;
        o.value = "unknown exception";
    }
    return o;
}

// Runs f, the non-throwing form of an operation, with an error that holds an
// earlier failure, and describes what it did as run() describes the throwing
// form: a failure held as the exception it stands for, an answer as such.
// An answer other than failed_answer beside a failure, or an earlier failure
// still held after a success, is an outcome of its own that no expectation
// meets.
inline outcome run_err(const std::function<std::string(fs::error&)>& f,
                       const std::string& failed_answer) {
    fs::error err(fs::filesystem_error("earlier failure", fs::path(), EIO));
    std::string value;
    try {
        value = f(err);
    } catch (...) { // from the test's own code around the call, described as run() does
        return run([]() -> std::string { throw; });
    }
    if (!err)
        return [&] {
            outcome o;
            o.value = value;
            return o;
        }();
    outcome o = failure_of(err);
    if (o.who == "earlier failure" || value != failed_answer) {
        o.kind = outcome::other_exception;
        o.value = "the error& form answered " + value + " holding " + err.what();
    }
    return o;
}

inline std::string text(bool b) {
    return b ? "true" : "false";
}

} // namespace sweep

#endif // KETRA_FS_SWEEP_SUPPORT_HPP
