// filesystem_error, the one exception the library throws, error, the same
// failure held as a value, and their classification of failures.
/// \file
/// filesystem_error, the one exception the library throws, error, a value
/// holding one such failure or none, and error_code, their classification of
/// failures.
#ifndef KETRA_FILESYSTEM_EXCEPTION_HPP
#define KETRA_FILESYSTEM_EXCEPTION_HPP

#include "filesystem/config.hpp"
#include "filesystem/path.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace ketra {
namespace filesystem {

/// Classification of a failure, returned by filesystem_error::category_code()
/// and error::category_code(). Operating-system error numbers map as noted;
/// any other number is unmapped_system_failure. The values are fixed; new
/// ones are only ever appended.
enum error_code {
    no_failure = 0,           ///< no failure: what an error holding none answers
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
    too_many_open_files,      ///< EMFILE
    outside_directory         ///< a name that would resolve outside a confined
                              ///< directory; system_code() EXDEV
};

class error;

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
    /// The failure err holds, with every answer of err, sharing its record.
    /// Precondition: err holds a failure.
    explicit filesystem_error(const error& err);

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
    friend class error;
    struct KETRA_FS_LOCAL m_imp;

    std::shared_ptr<m_imp> m_imp_ptr;
    int m_system_code;
    error_code m_category;
};

namespace sys {
/// A hook: the library's internal writer of an error, not for use.
struct report_access;
} // namespace sys

/// One failure held as a value, or none: what a non-throwing operation
/// reports in place of throwing.
///
/// A failure held answers exactly as the filesystem_error that the throwing
/// form of the operation throws for it: the same who(), paths,
/// system_code(), category_code() and what(). Holding none it answers an
/// empty who() and what(), empty paths, system_code() 0 and category_code()
/// no_failure.
///
///     fs::error err;
///     const std::int64_t size = fs::file_size(p, err);
///     if (err)
///         std::cerr << err.what() << '\n';
///
/// Copies share one immutable record holding the who string, the paths and
/// the message, as copies of the exception do, so copying allocates nothing
/// and copies may live in different threads; each copy is still its own
/// value: clear() or an assignment changes only that object. An error and a
/// filesystem_error convert into each other explicitly, keeping every answer
/// and sharing the record. When the record of a failure could not be
/// allocated, the error still holds the failure (operator bool,
/// system_code() and category_code() answer) with empty texts and paths.
///
/// The layout (the record's handle, the error number, the classification) is
/// read by inline code in programs, so it is frozen from its first release:
/// no member is ever added, removed, reordered or retyped.
class KETRA_FS_API error {
public:
    /// Holds no failure.
    error() noexcept : m_system_code(0), m_category(no_failure) {}
    /// Holds the failure e reports, with every answer of e, sharing its
    /// record.
    explicit error(const filesystem_error& e) noexcept;
    /// Shares other's record.
    error(const error& other) noexcept = default;
    /// Takes other's failure; other holds none afterwards.
    error(error&& other) noexcept
        : m_imp_ptr(std::move(other.m_imp_ptr)), m_system_code(other.m_system_code),
          m_category(other.m_category) {
        other.clear();
    }
    /// Shares other's record; this object's earlier failure is released.
    error& operator=(const error& other) noexcept = default;
    /// Takes other's failure; other holds none afterwards.
    error& operator=(error&& other) noexcept {
        if (this != &other) {
            m_imp_ptr = std::move(other.m_imp_ptr);
            m_system_code = other.m_system_code;
            m_category = other.m_category;
            other.clear();
        }
        return *this;
    }

    /// True when a failure is held.
    explicit operator bool() const noexcept { return m_category != no_failure; }

    /// The failing operation, such as "ketra::filesystem::copy_file"; empty
    /// when none is held.
    const std::string& who() const;
    /// The first path involved; empty when the failure names none.
    const path& path1() const;
    /// The second path involved (rename, copy_file); else empty.
    const path& path2() const;
    /// The whole message, as filesystem_error::what() gives it; empty when
    /// none is held. The pointer stays valid while any copy lives.
    const char* what() const noexcept;

    /// The operating system's error number, 0 for library-detected failures
    /// and when none is held.
    int system_code() const noexcept { return m_system_code; }
    /// The classification of the failure; no_failure when none is held.
    error_code category_code() const noexcept { return m_category; }

    /// Holds no failure from now on; copies keep theirs.
    void clear() noexcept {
        m_imp_ptr.reset();
        m_system_code = 0;
        m_category = no_failure;
    }

    /// Throws the filesystem_error equal to the failure held, sharing its
    /// record. Precondition: a failure is held.
    [[noreturn]] void raise() const;

private:
    friend class filesystem_error;
    friend struct sys::report_access;
    using record = filesystem_error::m_imp;

    std::shared_ptr<record> m_imp_ptr;
    int m_system_code;
    error_code m_category;
};

} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_EXCEPTION_HPP
