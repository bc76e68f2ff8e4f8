// Operations built only on the public path and file system operations.
/// \file
/// Compound operations: creating a chain of directories, and taking or
/// changing the extension of a path's leaf.
#ifndef KETRA_FILESYSTEM_COMPOUND_OPERATIONS_HPP
#define KETRA_FILESYSTEM_COMPOUND_OPERATIONS_HPP

#include "filesystem/config.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"

#include <string>

namespace ketra {
namespace filesystem {

/// Creates the directory ph together with every missing directory above it,
/// from the top down.
/// \return true when ph did not exist and was created; false when ph is
///   empty or already names a directory.
/// \throws filesystem_error when ph or an ancestor exists and is not a
///   directory: who "ketra::filesystem::create_directories", path1 that
///   entry, message "path exists and is not a directory", category_code()
///   not_a_directory; nothing is created then. Failures of exists(),
///   is_directory() and create_directory() pass through unchanged;
///   directories already created stay.
KETRA_FS_API bool create_directories(const path& ph);
/// As create_directories(ph), reporting into err (the failures of the
/// operations it uses as they report them); false on failure.
KETRA_FS_API bool create_directories(const path& ph, error& err) noexcept;
/// The extension of ph's leaf: from its last '.' to the end, the '.'
/// included ("dir/x.tar.gz" gives ".gz"), or "" when the leaf has no '.'.
/// Never touches the disk.
KETRA_FS_API std::string extension(const path& ph);
/// ph's leaf without its extension ("dir/x.tar.gz" gives "x.tar"); the whole
/// leaf when it has no '.'. Never touches the disk.
KETRA_FS_API std::string basename(const path& ph);
/// A new path: ph's branch path with the leaf basename(ph) + new_extension.
/// No '.' is inserted ("a.b" with ".txt" gives "a.txt", with "" gives "a").
/// The new leaf is parsed with the default check, which counts as a use of
/// it; a '/' in new_extension starts a new element.
/// \throws filesystem_error (who "ketra::filesystem::path") when the default
///   check refuses a name of the new leaf, e.g. ".txt" for an empty ph.
KETRA_FS_API path change_extension(const path& ph, const std::string& new_extension);

} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_COMPOUND_OPERATIONS_HPP
