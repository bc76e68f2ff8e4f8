// Operations on the file system of a POSIX host: status queries, modifying
// operations, directory iteration, recursive removal and the working
// directory.

#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/path.hpp"

#include <cerrno>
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
        throw filesystem_error("ketra::filesystem::is_directory", ph,
                               detail::system_error_code());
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
        return st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino &&
               st1.st_size == st2.st_size && st1.st_mtime == st2.st_mtime;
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

// ==== working directory and completion ============================================

} // namespace filesystem
} // namespace ketra
