// The temporary names under which new files are made before they are
// published, and the step that publishes such a file: shared by the
// publishing operations and the tree copy. Internal to the library.
#ifndef KETRA_FILESYSTEM_SRC_STAGING_HPP
#define KETRA_FILESYSTEM_SRC_STAGING_HPP

#include "filesystem/operations.hpp"

#include <cstddef>
#include <string>

namespace ketra {
namespace filesystem {
namespace sys {

// The most of the target's name that a temporary name repeats.
constexpr std::size_t leaf_in_temp_name = 200;
// Random characters in every temporary name: 62^12, about 2^71 names.
constexpr std::size_t temp_random_chars = 12;
// The size of a buffer that holds any temporary name and its NUL.
constexpr std::size_t temp_name_size = 1 + leaf_in_temp_name + 1 + temp_random_chars + 5;

// Writes a fresh temporary name for a file that is to be published as leaf
// into out (temp_name_size bytes): hidden, and telling what it was meant to
// become. It must still be created exclusively.
void draw_temp_name(char* out, const std::string& leaf);

// Publishes the file named temp in the directory open as dir under the name
// leaf: replacing what is there in one step (publish::replace), or refusing
// any entry there (EEXIST), the refusal made by the system call itself.
// Returns 0, or the error number of the failing call; temp is gone on
// success only.
int publish_named(int dir, const char* temp, const char* leaf, publish how);

} // namespace sys
} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_SRC_STAGING_HPP
