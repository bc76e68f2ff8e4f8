// filesystem_error, the one exception the library throws, and its
// classification of failures.
/// \file
/// filesystem_error, the one exception the library throws, and error_code,
/// its classification of failures.
#ifndef KETRA_FILESYSTEM_EXCEPTION_HPP
#define KETRA_FILESYSTEM_EXCEPTION_HPP

#include "filesystem/config.hpp"
#include "filesystem/path.hpp"

#include <exception>
#include <memory>
#include <string>

namespace ketra {
namespace filesystem {

/// Classification of a failure, returned by filesystem_error::category_code().
/// Operating-system error numbers map as noted; any other number is
/// unmapped_system_failure.
enum error_code {
    no_failure = 0,           ///< never produced by the library
    unmapped_system_failure,  ///< an error number the library does not classify
    library_detected_failure, ///< a failure the library found itself
    access_denied,            ///< EACCES
    read_only_volume,         ///< EROFS
    io_failure,               ///< EIO
    name_too_long,            ///< ENAMETOOLONG
    no_such_entry,            ///< ENOENT
    not_a_directory,          ///< ENOTDIR, or a non-directory where one is needed
    resource_busy,            ///< EAGAIN, EBUSY, ETXTBSY
    entry_exists,             ///< EEXIST
    directory_not_empty,      ///< ENOTEMPTY
    is_a_directory,           ///< EISDIR, or a directory given to a file operation
    no_space_left,            ///< ENOSPC
    no_memory,                ///< ENOMEM
    too_many_open_files       ///< EMFILE
};

/// The exception thrown by every failing operation.
///
/// It names the operation (who(), "ketra::filesystem::" and the operation's
/// name), up to two paths, the operating system's error number
/// (system_code(), 0 when the library found the failure itself), its
/// classification (category_code()) and a one-line message (what()):
///
///     ketra::filesystem::default_name_check: default name check already set
///     ketra::filesystem::file_size: "data": invalid: is a directory
///     ketra::filesystem::is_directory: "data/in": No such file or directory
///     ketra::filesystem::copy_file: "a", "b": File exists
///
/// Copies share one immutable record holding the who string, the paths and
/// the message, so copying is cheap and copies may live in different
/// threads. Construction never throws: if the record cannot be allocated,
/// the exception has system_code() and category_code() as usual, an empty
/// who() and what(), and empty paths.
///
/// ABI: a frozen class (see "ABI" in the README): programs construct it, copy
/// it and read its members inline, so its members and virtual functions stay
/// as released.
class KETRA_FS_API filesystem_error : public std::exception {
public:
    /// A failure found by the library: system_code() 0, category_code()
    /// library_detected_failure, no paths; what() is "who: message".
    filesystem_error(const std::string& who, const std::string& message);
    /// A failure found by the library about path1, classified as ec;
    /// system_code() 0; what() is 'who: "path1": message'.
    filesystem_error(const std::string& who, const path& path1, const std::string& message,
                     error_code ec);
    /// A failed system call on path1: system_code() sys_err, category_code()
    /// its classification; what() is 'who: "path1": ' and the system's
    /// description of sys_err (the path is quoted even when empty).
    filesystem_error(const std::string& who, const path& path1, int sys_err);
    /// A failed system call on two paths: as the one-path form, with what()
    /// 'who: "path1", "path2": ' and the system's description of sys_err.
    filesystem_error(const std::string& who, const path& path1, const path& path2, int sys_err);

    /// Releases this copy's share of the record.
    ~filesystem_error() noexcept override;

    /// The failing operation, such as "ketra::filesystem::copy_file".
    const std::string& who() const;
    /// The first path involved; empty when the failure names none.
    const path& path1() const;
    /// The second path involved (rename, copy_file); else empty.
    const path& path2() const;
    /// The whole message. The pointer stays valid while any copy lives.
    const char* what() const noexcept override;

    /// The operating system's error number, 0 for library-detected failures.
    int system_code() const noexcept { return m_system_code; }
    /// The classification of the failure.
    error_code category_code() const noexcept { return m_category; }

private:
    struct KETRA_FS_LOCAL m_imp;

    std::shared_ptr<m_imp> m_imp_ptr;
    int m_system_code;
    error_code m_category;
};

} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_EXCEPTION_HPP
