// Resolving a name beneath an open directory, never outside it: the one
// rule behind directory handles and the walks started from them.
//
// A name is resolved relative to a base descriptor so that, at every step,
// the entry reached lies beneath the base: an absolute name, a ".." above
// the base, a symbolic link whose text is absolute or climbs above the base
// (even if it comes back), and a magic link (/proc/self/fd/N and the like)
// are refused with EXDEV, and EXDEV is never answered for anything else.
// ".." is physical: after a link, it leads to the parent of the link's
// target. The kernel resolves (openat2 with RESOLVE_BENEATH) where it can;
// where it cannot (ENOSYS, remembered for the process; EPERM from a system
// call filter; EAGAIN on every attempt) the library's own resolver walks the
// name component by component with no-follow opens, holding a descriptor
// per level so that ".." is never asked of the system, and reading each link
// met to resolve its text the same way (at most 40 links, then ELOOP). Both
// give the same answers. Every function returns 0 or the error number of the
// step that failed; the fallback keeps its stack and link texts on the heap,
// so it may throw std::bad_alloc.
#ifndef KETRA_FILESYSTEM_SRC_BENEATH_HPP
#define KETRA_FILESYSTEM_SRC_BENEATH_HPP

#include "filesystem/walk.hpp"
#include "system.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace ketra {
namespace filesystem {
namespace sys {

// Where an operation on one entry acts: a directory reached beneath the
// base, and the entry's single name in it: "." for the directory itself,
// when the name is empty or ends in ".", ".." or a separator.
struct place {
    unique_fd owned{-1};
    int dir = -1;           // owned, or the base itself
    const char* leaf = "."; // into the name given, or "."
};

// Resolves every component of name but the last beneath base, following
// links met on the way; the last is not looked at. out.leaf points into
// name, which must outlive out.
int locate(int base, const std::string& name, place& out);

// Resolves the whole of name beneath base, following a link at the end too
// (beneath), and opens what it reaches with flags (O_PATH, O_RDONLY |
// O_DIRECTORY, ...; O_CLOEXEC is added). "" and "." open the base itself.
int open_beneath(int base, const std::string& name, int flags, unique_fd& out);

// The status of what name resolves to beneath base, following a link at the
// end too (beneath), read into st.
int stat_beneath(int base, const std::string& name, struct stat& st);

// Starts in state a walk of the directory open as root_fd (taken over), whose
// entries' paths begin with root; base (taken over) is the directory the walk
// is confined to, which root is relative to: a link is entered, and an
// entry's status() read through a link, only by resolving the entry's path
// beneath it. Returns the walk's entry, as walk_init does.
const directory_entry* walk_beneath(std::shared_ptr<detail::walk_imp>& state, unique_fd& base,
                                    unique_fd& root_fd, const path& root,
                                    const walk_options& options);

} // namespace sys
} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_SRC_BENEATH_HPP
