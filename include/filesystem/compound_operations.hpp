// Compound operations: directory chains, a leaf's extension, and whole tree
// copies.
/// \file
/// Compound operations: creating a chain of directories, taking or changing
/// the extension of a path's leaf, and copying a whole tree.
#ifndef KETRA_FILESYSTEM_COMPOUND_OPERATIONS_HPP
#define KETRA_FILESYSTEM_COMPOUND_OPERATIONS_HPP

#include "filesystem/config.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"
#include "filesystem/walk.hpp"

#include <cstdint>
#include <functional>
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

/// What copy_tree() does with an entry of the target that stands where the
/// source has an entry. A directory where the source has a directory is
/// never such an entry: it is merged into, in every way.
enum class tree_existing {
    refuse, ///< report EEXIST for it, and leave it
    skip,   ///< leave it
    update, ///< replace it where kind, size, nanosecond time or link text differ
    replace ///< always replace it
};

/// How copy_tree() copies. An options type: it never crosses the library's
/// boundary (the inline copy_tree() passes each field on its own), so later
/// versions may add fields.
struct copy_tree_options {
    /// What to do with entries that are already there.
    tree_existing existing = tree_existing::refuse;
    /// Copy what links in the source lead to instead of the links (loops
    /// reported as the walk reports them).
    bool follow_links = false;
    /// Give files, links and directories their source's access and
    /// modification times, as exact as the system holds them.
    bool keep_times = true;
    /// Give them their source's owner and group, where the caller may.
    bool keep_owner = false;
    /// Remove the target's entries that the source lacks.
    bool remove_extraneous = false;
    /// Write each file under a temporary name and publish it whole, with its
    /// mode and times set before it appears; no flush of its own.
    bool atomic_files = false;
    /// Flush the target's file system once at the end (sync_file_system).
    bool flush = false;
};

/// What a copy_tree() call did. A record returned by value across the
/// library's boundary: its layout never changes.
struct copy_tree_summary {
    std::uintmax_t files = 0;       ///< regular files copied
    std::uintmax_t directories = 0; ///< directories created (the target itself not counted)
    std::uintmax_t symlinks = 0;    ///< symbolic links made
    std::uintmax_t bytes = 0;       ///< the sum of the copied files' sizes
    std::uintmax_t skipped = 0;     ///< entries left (FIFOs, sockets, devices, existing entries)
    std::uintmax_t removed = 0; ///< target entries removed, each entry of a removed tree counted
    std::uintmax_t errors = 0;  ///< failures reported
};

namespace detail {
/// The copy behind copy_tree(): each field of copy_tree_options on its own.
/// on_error may be null; what it throws passes through. Nothing else throws.
KETRA_FS_API copy_tree_summary copy_tree(const path& from, const path& to, tree_existing existing,
                                         bool follow_links, bool keep_times, bool keep_owner,
                                         bool remove_extraneous, bool atomic_files, bool flush,
                                         const std::function<walk_action(const error&)>* on_error,
                                         error& err);
} // namespace detail

/// Copies the directory tree from (a link there followed, as the walk's
/// root) into to, which is created when missing (its parent must exist) and
/// merged into when it is a directory.
///
/// The source is walked by descriptors; the target is written relative to
/// open directory descriptors, and nothing in it is followed: a link found
/// where a directory or file is to go is an existing entry of another kind.
/// Regular files are copied by the kernel with their holes, with the
/// source's permission bits exactly (never set-user-ID or set-group-ID, and
/// not less the umask); symbolic links with their exact text and their own
/// times; directories get their bits and times after their contents. FIFOs,
/// sockets and devices are skipped. At most a fixed number of target
/// directories is held open, whatever the depth.
///
/// Each failure, reported with who "ketra::filesystem::copy_tree", path1 the
/// source entry and path2 the target entry, goes to on_error, whose answer
/// decides (skip_children keeps a directory's contents out); without
/// on_error the first failure ends the copy and is thrown. from equal to or
/// inside to, or to inside from (by device and inode), is refused with EINVAL
/// before anything is made.
/// \return what was done.
/// \throws filesystem_error as said, and whatever on_error throws.
inline copy_tree_summary copy_tree(const path& from, const path& to,
                                   const copy_tree_options& options = {},
                                   const std::function<walk_action(const error&)>& on_error = {}) {
    error err;
    const copy_tree_summary done =
        detail::copy_tree(from, to, options.existing, options.follow_links, options.keep_times,
                          options.keep_owner, options.remove_extraneous, options.atomic_files,
                          options.flush, on_error ? &on_error : nullptr, err);
    if (err)
        err.raise();
    return done;
}
/// copy_tree() without a callback: the first failure ends the copy and is
/// reported in err; the summary says what was done until then.
inline copy_tree_summary copy_tree(const path& from, const path& to,
                                   const copy_tree_options& options, error& err) noexcept {
    return detail::copy_tree(from, to, options.existing, options.follow_links, options.keep_times,
                             options.keep_owner, options.remove_extraneous, options.atomic_files,
                             options.flush, nullptr, err);
}
/// copy_tree() with the default options, reporting in err.
inline copy_tree_summary copy_tree(const path& from, const path& to, error& err) noexcept {
    return copy_tree(from, to, copy_tree_options(), err);
}

} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_COMPOUND_OPERATIONS_HPP
