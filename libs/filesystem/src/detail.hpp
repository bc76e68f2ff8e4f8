// Exported functions that no inline code of the public headers calls. They
// were declared in the public headers of earlier releases, and programs built
// against those may call them, so each stays defined and exported with the
// same signature; only the library's own units see these declarations now.
#ifndef KETRA_FILESYSTEM_SRC_DETAIL_HPP
#define KETRA_FILESYSTEM_SRC_DETAIL_HPP

#include "filesystem/config.hpp"
#include "filesystem/path.hpp"

namespace ketra {
namespace filesystem {
namespace detail {

/// The calling thread's current errno. Used by the library right after a
/// failing system call; never throws.
KETRA_FS_API int system_error_code();

/// Throws copy_file's exception for from and to with the current errno.
/// \throws filesystem_error always: who "ketra::filesystem::copy_file".
[[noreturn]] KETRA_FS_API void throw_copy_file_error(const path& from, const path& to);

} // namespace detail
} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_SRC_DETAIL_HPP
