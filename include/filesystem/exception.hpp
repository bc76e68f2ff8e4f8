// filesystem_error, the one exception the library throws, and its
// classification of failures.
#ifndef KETRA_FILESYSTEM_EXCEPTION_HPP
#define KETRA_FILESYSTEM_EXCEPTION_HPP

#include "filesystem/config.hpp"
#include "filesystem/path.hpp"

#include <exception>
#include <memory>
#include <string>

namespace ketra {
namespace filesystem {

/// Classification of a failure.
enum error_code {
    no_failure = 0,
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

namespace detail {
/// The calling thread's current errno.
KETRA_FS_API int system_error_code();
} // namespace detail

/// The exception thrown by every failing operation. Copies share one
/// immutable record holding the who string, the paths and the message.
class KETRA_FS_API filesystem_error : public std::exception {
public:
    /// A failure found by the library: system_code() 0, category_code()
    /// library_detected_failure; what() is "who: message".
    filesystem_error(const std::string& who, const std::string& message);
    /// A failure found by the library about path1, with the given code;
    /// what() is 'who: "path1": message'.
    filesystem_error(const std::string& who, const path& path1, const std::string& message,
                     error_code ec);
    /// A failed system call on path1; what() is 'who: "path1": ' and the
    /// system's description of sys_err.
    filesystem_error(const std::string& who, const path& path1, int sys_err);
    /// A failed system call on two paths; what() is 'who: "path1", "path2": '
    /// and the system's description of sys_err.
    filesystem_error(const std::string& who, const path& path1, const path& path2, int sys_err);

    ~filesystem_error() noexcept override;

    const std::string& who() const;
    const path& path1() const;
    const path& path2() const;
    const char* what() const noexcept override;

    /// The operating system's error number, 0 for library-detected failures.
    int system_code() const noexcept { return m_system_code; }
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
