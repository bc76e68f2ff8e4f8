// Walking a directory tree: directory entries that know their type, and the
// recursive directory iterator.
/// \file
/// Walking a directory tree: walk_options, directory_entry,
/// recursive_directory_iterator, and walk_parallel, the walk on several
/// threads.
///
/// The walk works by descriptors: each directory is opened relative to the
/// open directory that holds it, and every question about an entry is asked
/// relative to that directory, so a walk reaches any depth (far past the
/// longest path the system takes in one piece) and a directory swapped for a
/// symbolic link meanwhile is never entered. Entry types come from the
/// directory read where the system reports them, so walking a tree and
/// acting on each entry by its kind needs no status call per entry.
#ifndef KETRA_FILESYSTEM_WALK_HPP
#define KETRA_FILESYSTEM_WALK_HPP

#include "filesystem/config.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/path.hpp"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>

namespace ketra {
namespace filesystem {

/// How a recursive_directory_iterator (or walk_parallel) walks.
///
/// ABI: a frozen record (see "ABI" in the README): the library reads it by
/// reference, so no field is ever added, removed, reordered or retyped; a
/// later walk option comes with an options type of its own, passed as options
/// types are.
struct walk_options {
    /// Enter symbolic links to directories too (never by default). A link to
    /// one of the current entry's own ancestors is yielded but not entered.
    bool follow_links = false;
    /// Enter no directory that lies on another device than the root.
    bool same_file_system = false;
    /// A directory that cannot be opened for lack of permission (EACCES, or
    /// EPERM, which some file systems and security modules answer for the
    /// same refusal) is yielded and its contents skipped, silently.
    bool skip_permission_denied = false;
    /// Enter no directory at this depth: 0 yields the root's own entries
    /// only.
    std::size_t max_depth = std::numeric_limits<std::size_t>::max();
};

namespace detail {
struct walk_imp;
} // namespace detail
class directory;

/// One entry of a walk: its full path, its depth and what the system says
/// about it, each answer read at most once and then kept.
///
/// The entry a recursive_directory_iterator yields asks the system relative
/// to the open directory that holds it, so its questions work at any depth.
/// A copy keeps the path, the depth and every answer already read; what it
/// has not read it asks of its path (relative to the working directory,
/// like the free functions). Answers are kept inside the object, so one
/// entry must not be asked from two threads at once.
///
/// ABI: a frozen record (see "ABI" in the README): the library writes the
/// entry a walk yields and inline code reads it, so no member is ever added,
/// removed, reordered or retyped.
class directory_entry {
public:
    /// An entry with an empty path at depth 0, whose questions are asked of
    /// that path.
    directory_entry() = default;
    /// A copy that keeps path, depth and the answers read so far.
    directory_entry(const directory_entry& other)
        : m_path(other.m_path), m_depth(other.m_depth), m_known(other.m_known),
          m_type(other.m_type), m_status(other.m_status), m_symlink_status(other.m_symlink_status) {
    }
    /// Assigns as the copy constructor copies.
    directory_entry& operator=(const directory_entry& other) {
        if (this != &other) {
            m_path = other.m_path;
            m_depth = other.m_depth;
            m_dir_fd = -1;
            m_name_pos = 0;
            m_known = other.m_known;
            m_type = other.m_type;
            m_status = other.m_status;
            m_symlink_status = other.m_symlink_status;
        }
        return *this;
    }

    /// The full path: the walk's root as given, then the names down to this
    /// entry, appended unchecked as directory_iterator appends them.
    const filesystem::path& path() const noexcept { return m_path; }
    /// 0 for an entry directly in the root, 1 for one in a directory there,
    /// and so on.
    std::size_t depth() const noexcept { return m_depth; }

    /// The kind of the entry itself (a symbolic link is a symlink): from the
    /// directory read where the system reports it, otherwise read as
    /// symlink_status() reads it. An entry that vanished is not_found.
    /// \throws filesystem_error as symlink_status().
    file_type type() const { return m_known & type_known ? m_type : read_type(); }
    /// The status of the entry, following a symbolic link, as the free
    /// status() reports it (not_found for a vanished entry or a dangling
    /// link).
    /// \throws filesystem_error for any other failure: who
    ///   "ketra::filesystem::status", path1 path(), the errno.
    file_status status() const { return m_known & status_known ? m_status : read_status(); }
    /// The status of the entry itself, a symbolic link not followed, as the
    /// free symlink_status() reports it.
    /// \throws filesystem_error for any failure but a missing entry: who
    ///   "ketra::filesystem::symlink_status", path1 path(), the errno.
    file_status symlink_status() const {
        return m_known & symlink_status_known ? m_symlink_status : read_symlink_status();
    }
    /// As type(), reporting a failure into err (what symlink_status()
    /// throws) and answering not_found then; on success err is cleared.
    file_type type(error& err) const noexcept {
        if (m_known & type_known) {
            err.clear();
            return m_type;
        }
        return read_type(err);
    }
    /// As status(), reporting a failure into err and answering a default
    /// file_status then; on success err is cleared.
    file_status status(error& err) const noexcept {
        if (m_known & status_known) {
            err.clear();
            return m_status;
        }
        return read_status(err);
    }
    /// As symlink_status(), reporting a failure into err and answering a
    /// default file_status then; on success err is cleared.
    file_status symlink_status(error& err) const noexcept {
        if (m_known & symlink_status_known) {
            err.clear();
            return m_symlink_status;
        }
        return read_symlink_status(err);
    }

private:
    friend struct detail::walk_imp;

    // The answers not read yet, read and kept. Hooks for the inline code of
    // the accessors above; not part of the API.
    KETRA_FS_API file_type read_type() const;
    KETRA_FS_API file_status read_status() const;
    KETRA_FS_API file_status read_symlink_status() const;
    KETRA_FS_API file_type read_type(error& err) const noexcept;
    KETRA_FS_API file_status read_status(error& err) const noexcept;
    KETRA_FS_API file_status read_symlink_status(error& err) const noexcept;

    // What has been read: bits of the answers below.
    enum : unsigned char { type_known = 1, status_known = 2, symlink_status_known = 4 };

    filesystem::path m_path;
    std::size_t m_depth = 0;
    // The open directory holding the entry while a walk stands on it, and
    // where its name begins in the path; -1 for an entry asked by its path.
    int m_dir_fd = -1;
    std::size_t m_name_pos = 0;
    mutable unsigned char m_known = 0;
    mutable file_type m_type = file_type::not_found;
    mutable file_status m_status;
    mutable file_status m_symlink_status;
};

// Exported functions behind recursive_directory_iterator.
namespace detail {
/// Opens root into a new walk held by state, standing on the first entry;
/// state is left empty when the root has none.
/// Hook for the inline code of the constructor; not part of the API.
/// \return the walk's current entry, which stays at this address for as
///   long as the walk lives.
/// \throws filesystem_error as recursive_directory_iterator(const path&,
///   const walk_options&).
KETRA_FS_API const directory_entry* walk_init(std::shared_ptr<walk_imp>& state, const path& root,
                                              const walk_options& options);
/// As walk_init(state, root, options), reporting into err; state is left
/// empty (and null returned) on failure. Behind
/// recursive_directory_iterator(const path&, const walk_options&, error&).
KETRA_FS_API const directory_entry* walk_init(std::shared_ptr<walk_imp>& state, const path& root,
                                              const walk_options& options, error& err) noexcept;
/// Moves the walk held by state (not empty) to the next entry, or empties
/// state at the end. Hook for the inline code of operator++; not part of
/// the API.
/// \throws filesystem_error as recursive_directory_iterator::operator++.
KETRA_FS_API void walk_increment(std::shared_ptr<walk_imp>& state);
/// As walk_increment(state), reporting into err; state is left where the
/// throwing form leaves it. Behind
/// recursive_directory_iterator::increment(error&).
KETRA_FS_API void walk_increment(std::shared_ptr<walk_imp>& state, error& err) noexcept;
/// Keeps the walk held by state (not empty) out of its current entry. Hook
/// for the inline code of skip_children(); not part of the API.
KETRA_FS_API void walk_skip_children(const std::shared_ptr<walk_imp>& state);
} // namespace detail

/// Single-pass iterator over a whole directory tree, depth first, each
/// directory before its contents.
///
/// The root itself is not yielded, "." and ".." never are, and within a
/// directory entries come in the system's order, unsorted. A directory is
/// entered when its entry's type() is directory (with follow_links, also a
/// link to a directory), unless skip_children() was called on it, its depth
/// is max_depth, or same_file_system is set and it lies on another device.
/// Each directory is opened relative to its parent's descriptor, without
/// following a link unless follow_links is set. At most 32 directories are
/// open at once (a quarter of the limit of open files when that is lower,
/// never fewer than 2); a shallower one gives up its descriptor, keeping its
/// unread entries and its device and inode, and is opened again through ".."
/// (or by names from the root) when the walk climbs back, only when it is
/// the same directory.
///
/// Errors do not end the walk: when a directory cannot be opened or read,
/// the operator++ that would enter or read it throws, and the iterator stays
/// usable; the next operator++ goes on after that directory. Copies share one
/// position, like directory_iterator's. One iterator and its copies must be
/// used by one thread at a time.
///
///     for (const directory_entry& e : recursive_directory_iterator(root))
///         if (e.type() == file_type::regular) ...
///
/// ABI: a frozen class (see "ABI" in the README): its inline members are
/// compiled into programs, so its members stay as released.
class recursive_directory_iterator {
public:
    typedef std::input_iterator_tag iterator_category; ///< single pass
    typedef directory_entry value_type;                ///< an entry of the tree
    typedef std::ptrdiff_t difference_type;            ///< unused distance type
    typedef const directory_entry* pointer;            ///< points to the entry
    typedef const directory_entry& reference;          ///< refers to the entry

    /// The end iterator.
    recursive_directory_iterator() noexcept = default;
    /// Opens root, following a symbolic link there, and moves to its first
    /// entry, or to the end when it has none.
    /// \throws filesystem_error when root cannot be opened (or is empty,
    ///   ENOENT): who "ketra::filesystem::recursive_directory_iterator
    ///   constructor", path1 root, the errno; a failure to read the root's
    ///   first entry as operator++.
    explicit recursive_directory_iterator(const path& root, const walk_options& options = {}) {
        m_entry = detail::walk_init(m_state, root, options);
    }
    /// As recursive_directory_iterator(root, options), reporting into err;
    /// a failure (of the open or of the first read) leaves the end
    /// iterator.
    recursive_directory_iterator(const path& root, const walk_options& options,
                                 error& err) noexcept {
        m_entry = detail::walk_init(m_state, root, options, err);
    }
    /// As recursive_directory_iterator(root, walk_options(), err).
    recursive_directory_iterator(const path& root, error& err) noexcept
        : recursive_directory_iterator(root, walk_options(), err) {}

    /// The current entry. Rewritten in place by the next increment of any
    /// copy: copy it to keep it. Not allowed on an end iterator.
    reference operator*() const {
        assert(m_state && "dereferencing an end recursive_directory_iterator");
        return *m_entry;
    }
    /// Pointer to the current entry; see operator*.
    pointer operator->() const { return &**this; }

    /// Moves to the next entry: into the current one when it is a directory
    /// to enter, else on after it. Not allowed on an end iterator.
    /// \throws filesystem_error when the directory to enter cannot be
    ///   opened (a link to an ancestor, with follow_links: ELOOP) or a
    ///   directory cannot be read or opened again: who
    ///   "ketra::filesystem::recursive_directory_iterator::operator++",
    ///   path1 that directory, the errno. The iterator then stands on that
    ///   directory (or is at the end, for the root), and the next increment
    ///   goes on after it. When climbing back finds that ".." no longer
    ///   leads to an ancestor (a directory below it was moved away), a
    ///   library_detected_failure naming that ancestor; the iterator then
    ///   stands on the directory it left.
    recursive_directory_iterator& operator++() {
        assert(m_state && "incrementing an end recursive_directory_iterator");
        detail::walk_increment(m_state);
        return *this;
    }
    /// As operator++(), reporting into err: after a failure the iterator
    /// stands where operator++ leaves it, so the next increment goes on, and
    /// a walk carries on past every failure without try:
    ///
    ///     for (recursive_directory_iterator it(root, err), end; it != end; it.increment(err))
    ///         if (!err) ...                 // *it is an entry; else err.what()
    recursive_directory_iterator& increment(error& err) noexcept {
        assert(m_state && "incrementing an end recursive_directory_iterator");
        detail::walk_increment(m_state, err);
        return *this;
    }

    /// The current entry's depth; see directory_entry::depth().
    std::size_t depth() const { return (**this).depth(); }
    /// Keeps the next increment out of the current entry: its contents are
    /// not walked. Not allowed on an end iterator.
    void skip_children() {
        assert(m_state && "skip_children on an end recursive_directory_iterator");
        detail::walk_skip_children(m_state);
    }

    /// Equal when both share one walk; all end iterators are equal.
    friend bool operator==(const recursive_directory_iterator& a,
                           const recursive_directory_iterator& b) noexcept {
        return a.m_state == b.m_state;
    }
    /// Not equal: see operator==.
    friend bool operator!=(const recursive_directory_iterator& a,
                           const recursive_directory_iterator& b) noexcept {
        return !(a == b);
    }

private:
    friend class directory; // starts walks of its own

    std::shared_ptr<detail::walk_imp> m_state;
    const directory_entry* m_entry = nullptr; // inside *m_state, while it lives
};

/// Range support: for (const directory_entry& e : recursive_directory_iterator(root)) ...
/// \return it itself.
inline recursive_directory_iterator begin(recursive_directory_iterator it) noexcept {
    return it;
}
/// Range support: the end iterator.
inline recursive_directory_iterator end(const recursive_directory_iterator&) noexcept {
    return recursive_directory_iterator();
}

/// What a callback of a walk asks of it when it returns: of walk_parallel
/// after an entry or a failure, of copy_tree after a failure.
enum class walk_action {
    go_on,         ///< carry on: enter this entry when it is a directory to enter
    skip_children, ///< carry on, but leave this entry's contents out (nothing for a non-directory)
    stop           ///< end the walk once the calls already running return
};

/// What a walk_parallel did.
///
/// ABI: a frozen record (see "ABI" in the README): an exported function
/// returns it by value, so no field is ever added, removed, reordered or
/// retyped.
struct walk_summary {
    std::uintmax_t entries = 0; ///< the on_entry calls made
    std::uintmax_t errors = 0;  ///< the failures reported (to on_error, or thrown)
    bool stopped = false;       ///< whether a callback's stop ended the walk
};

/// Walks the tree below root on up to max_threads threads (the caller's
/// among them), calling on_entry for each entry the serial walk
/// (recursive_directory_iterator(root, options)) yields, exactly once each:
/// the same paths, depths and types, the same options, the same loop
/// reports. A directory's on_entry returns before any of its contents is
/// yielded; no other order is promised.
///
/// The callbacks may run on several threads at once and must be safe for
/// that. The entry is valid during the call only; its type(), status() and
/// symlink_status() work there, asked relative to its open directory at any
/// depth. on_entry's answer: go_on, skip_children (keeps a directory's
/// contents out; nothing for anything else), or stop, which ends the walk:
/// each other thread starts at most one more call, and the summary says
/// stopped.
///
/// A directory that cannot be opened or read is reported to on_error as the
/// serial operator++ would throw it (who
/// "ketra::filesystem::recursive_directory_iterator::operator++", path1 that
/// directory, the errno); on_error's answer stop ends the walk, any other
/// goes on after that directory. Without on_error, the first such failure
/// ends the walk and is thrown once every helper thread has ended. An
/// exception from a callback ends the walk likewise and is rethrown on the
/// calling thread once every helper has ended.
///
/// max_threads 0 lets the library choose (the hardware's threads, at most
/// 16, as is any larger max_threads); 1 walks on the caller alone. The
/// caller walks alone first: helpers start one at a time, only while
/// directories wait to be read and once the walk has gone on for a while
/// (2 000 entries and 250 us, or 5 ms), so a small tree (or one with no
/// directory below root) starts none. No thread outlives the call, and the
/// descriptors held stay bounded whatever the tree's width or depth: 32 for
/// the directories whose subdirectories wait (fewer under a low limit of
/// open files), beyond one or two for each thread.
///
/// \return the entries yielded, the failures reported, whether stopped.
/// \throws filesystem_error when root cannot be opened, as the serial
///   walk's constructor throws it (with or without on_error); the first
///   failure without on_error, as above; whatever a callback threw.
KETRA_FS_API walk_summary walk_parallel(
    const path& root, const walk_options& options,
    const std::function<walk_action(const directory_entry&)>& on_entry,
    const std::function<walk_action(const error&)>& on_error = {}, unsigned max_threads = 0);

} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_WALK_HPP
