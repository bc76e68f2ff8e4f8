// What the library's own tree operations read of the entry a walk stands on,
// so that they act on it relative to the open directory that holds it
// instead of resolving its full path again. Internal to the library.
#ifndef KETRA_FILESYSTEM_SRC_WALK_ACCESS_HPP
#define KETRA_FILESYSTEM_SRC_WALK_ACCESS_HPP

#include "filesystem/walk.hpp"

namespace ketra {
namespace filesystem {
namespace sys {

// The descriptor of the open directory holding e while a walk stands on e
// (valid until the walk moves on), or -1 for an entry asked by its path.
int entry_directory(const directory_entry& e) noexcept;
// e's name in that directory: the last element of e.path().
const char* entry_name(const directory_entry& e) noexcept;

} // namespace sys
} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_SRC_WALK_ACCESS_HPP
