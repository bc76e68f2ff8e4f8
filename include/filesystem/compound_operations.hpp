// Operations built only on the public path and file system operations.
#ifndef KETRA_FILESYSTEM_COMPOUND_OPERATIONS_HPP
#define KETRA_FILESYSTEM_COMPOUND_OPERATIONS_HPP

#include "filesystem/config.hpp"
#include "filesystem/path.hpp"

#include <string>

namespace ketra {
namespace filesystem {

KETRA_FS_API bool create_directories(const path& ph);
KETRA_FS_API std::string extension(const path& ph);
KETRA_FS_API std::string basename(const path& ph);
KETRA_FS_API path change_extension(const path& ph, const std::string& new_extension);

} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_COMPOUND_OPERATIONS_HPP
