// What the tree walks share about directory entries: how an entry is filled
// from a directory read, where the names of a root's entries begin, and the
// questions an entry answers with an error number instead of an exception.
// The serial walk defines them beside its own use of them (walk.cpp), so
// that one rule fills an entry wherever an engine walks. Internal to the
// library (hidden visibility).
#ifndef KETRA_FILESYSTEM_SRC_WALK_ENTRY_HPP
#define KETRA_FILESYSTEM_SRC_WALK_ENTRY_HPP

#include "filesystem/path.hpp"
#include "filesystem/walk.hpp"

#include <cstddef>
#include <dirent.h>
#include <string>

namespace ketra {
namespace filesystem {
namespace detail {

// Makes e the entry rec of the directory open as dir_fd, at depth, its name
// written into e's path at base (after the separator that ends the
// directory's path); the type is kept where the read reported it.
void walk_place(directory_entry& e, const struct dirent& rec, std::size_t base, std::size_t depth,
                int dir_fd);
// Writes name into e's path at base, as walk_place writes an entry's name,
// and nothing else: how an engine rebuilds a directory's path in the buffer.
void walk_place_name(directory_entry& e, const std::string& name, std::size_t base);
// Makes e's path root as given: the text its entries' names are written after.
void walk_start(directory_entry& e, const path& root);
// Where the names of root's entries begin in their paths.
std::size_t walk_entries_base(const path& root);
// A path whose text is the first len bytes of e's path, as it stands.
path walk_text_prefix(const directory_entry& e, std::size_t len);
// Reads what e.type() (walk_type_of) or e.status() (walk_status_of) answers,
// keeping it in e; 0, or the error number of the status call that failed,
// keeping nothing then.
int walk_type_of(const directory_entry& e) noexcept;
int walk_status_of(const directory_entry& e) noexcept;

} // namespace detail
} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_SRC_WALK_ENTRY_HPP
