// The path value class, its element iterator and the name checkers.
/// \file
/// The path value class `path`, its element iterator `path::iterator`, the
/// name checker type `name_check_fn` and the seven name checkers.
#ifndef KETRA_FILESYSTEM_PATH_HPP
#define KETRA_FILESYSTEM_PATH_HPP

#include "filesystem/config.hpp"

#include <cstddef>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>

/// The library's namespace.
namespace ketra {
/// Portable path values and file system operations.
namespace filesystem {

/// A name checker: receives one name (a single element of a path) and answers
/// whether it is acceptable.
///
/// The path constructors call a checker once for every name they append, from
/// left to right, with exactly the characters of that name; never for the
/// root, the separators, "." or "..". A program may supply its own function
/// of this type. Checkers must not throw.
typedef bool (*name_check_fn)(const std::string& name);

/// Accepts every name, the empty name included. Meant for names that come
/// from the operating system itself (current_path() uses it).
/// \return Always true.
KETRA_FS_API bool native(const std::string& name);
/// Accepts every name, the empty name included. Meant for text that already is
/// the stored text of a path, or a name the system delivered (operator/=,
/// the decomposition queries and directory_iterator use it).
/// \return Always true.
KETRA_FS_API bool no_check(const std::string& name);
/// Accepts a non-empty name made only of A-Z, a-z, 0-9, '.', '_' and '-'.
KETRA_FS_API bool portable_posix_name(const std::string& name);
/// Accepts a non-empty name with no character 0x00-0x1F and none of
/// `< > : " / \ |`, not ending in a blank, and not ending in '.' unless it
/// is "." or "..". '*' and '?' are accepted; reserved device names and
/// lengths are not checked.
KETRA_FS_API bool windows_name(const std::string& name);
/// Accepts the empty name, ".", "..", and every name that both windows_name()
/// and portable_posix_name() accept and that begins with neither '.' nor
/// '-'. The initial default check.
KETRA_FS_API bool portable_name(const std::string& name);
/// Accepts ".", "..", and every name that portable_name() accepts with at
/// most one '.', followed by at most three characters ("abc.txt" yes,
/// "abc.text" and "a.b.c" no).
KETRA_FS_API bool portable_file_name(const std::string& name);
/// Accepts ".", "..", and every name that portable_name() accepts and that
/// has no '.'.
KETRA_FS_API bool portable_directory_name(const std::string& name);

namespace detail {
struct walk_imp;
} // namespace detail

/// A path held as one text in generic form, with '/' as the only separator.
///
/// Construction parses the source once into a canonical shape: one '/'
/// between elements, no trailing '/', no "." element inside a longer path
/// ("a/./b/" is stored as "a/b", "./" as "."), and no ".." directly after the
/// root ("/../a" is stored as "/a"); other ".." elements stay until
/// normalize(). A path is absolute exactly when its text begins with '/'.
/// Nothing here touches the file system. A path is a plain value: distinct
/// objects may be used on different threads, and one object may be read by
/// several threads while none modifies it.
///
/// ABI: a frozen class (see "ABI" in the README): its inline members are
/// compiled into programs, so its one member, the text, stays as released.
class path {
public:
    class iterator;
    /// The same type as iterator: elements are only ever read.
    typedef iterator const_iterator;

    /// The empty path. Does not touch the default check.
    path() = default;
    /// Parses src, checking every name with the default check.
    ///
    /// Fetching the default check counts as its use, so after this
    /// constructor (even with an empty src) default_name_check(name_check_fn)
    /// can no longer replace it.
    /// \throws filesystem_error when the check refuses a name: who
    ///   "ketra::filesystem::path", category_code() library_detected_failure,
    ///   system_code() 0, message 'invalid name "<name>" in path: "<src>"'.
    KETRA_FS_API path(const std::string& src);
    /// Parses the NUL-terminated src; otherwise as path(const std::string&).
    /// \throws filesystem_error as path(const std::string&).
    KETRA_FS_API path(const char* src);
    /// Parses src, checking every name with checker; the default check is
    /// not touched.
    /// \throws filesystem_error when checker refuses a name, as
    ///   path(const std::string&).
    KETRA_FS_API path(const std::string& src, name_check_fn checker);
    /// Parses the NUL-terminated src under checker; otherwise as
    /// path(const std::string&, name_check_fn).
    /// \throws filesystem_error as path(const std::string&, name_check_fn).
    KETRA_FS_API path(const char* src, name_check_fn checker);

    /// Returns the process-wide default check (initially portable_name) and
    /// makes it unchangeable from now on. Never throws.
    KETRA_FS_API static name_check_fn default_name_check();
    /// Replaces the default check. Allowed once, and only before the default
    /// has been used: before any call of default_name_check() and any
    /// construction without a checker argument (root_path() and
    /// change_extension() construct that way too). Not synchronised: call it
    /// before other threads build paths.
    /// \throws filesystem_error when the default is already fixed: who
    ///   "ketra::filesystem::default_name_check", message "default name check
    ///   already set", category_code() library_detected_failure; nothing
    ///   changes. A null new_check throws with the message "null name check".
    KETRA_FS_API static void default_name_check(name_check_fn new_check);
    /// Whether default_name_check(name_check_fn) would still succeed. Does not
    /// count as a use of the default.
    KETRA_FS_API static bool default_name_check_writable();

    /// Appends rhs's stored text without name checking and returns this path.
    ///
    /// One '/' goes between the two texts, except that a root on the right is
    /// dropped when this path is not empty, a lone "." on either side gives
    /// way ("." /= "b" is "b"), and ".." right after a root "/" vanishes
    /// ("/" /= "../a" is "/a"). Appending a path to itself works:
    /// "a/b" /= itself gives "a/b/a/b". Throws nothing but std::bad_alloc.
    KETRA_FS_API path& operator/=(const path& rhs);

    /// Appends src by the same grammar as the constructors, checking every
    /// name with checker. Building block of the constructors and of
    /// directory_iterator; prefer operator/=.
    /// \throws filesystem_error when checker refuses a name (who
    ///   "ketra::filesystem::path", as the constructors); the names before it
    ///   have been appended by then.
    KETRA_FS_API void m_path_append(const std::string& src, name_check_fn checker);
    /// Replaces the last element with the NUL-terminated new_leaf, unchecked
    /// and unparsed: "dir/old" becomes "dir/<new_leaf>", and "/" is replaced
    /// entirely. Used by directory_iterator. Throws nothing but
    /// std::bad_alloc.
    KETRA_FS_API void m_replace_leaf(const char* new_leaf);
    /// A copy of this path with rhs appended as by operator/=, its text
    /// allocated once at its final size. Hook for the inline code of
    /// operator/; not part of the API. Throws nothing but std::bad_alloc.
    KETRA_FS_API path m_joined(const path& rhs) const;

    /// The stored text, in generic form.
    const std::string& string() const noexcept { return m_text; }
    /// Whether the stored text is empty (the empty path has no elements).
    bool empty() const noexcept { return m_text.empty(); }
    /// The text handed to the system for a file; on POSIX a copy of string().
    KETRA_FS_API std::string native_file_string() const;
    /// The text handed to the system for a directory; on POSIX a copy of
    /// string().
    KETRA_FS_API std::string native_directory_string() const;

    /// \name Decomposition
    /// Queries that take the stored text apart by the positions of '/' alone;
    /// none touches the disk or throws (beyond std::bad_alloc). On POSIX the
    /// only root is the root directory "/".
    ///@{

    /// Always the empty string: POSIX paths have no root name.
    KETRA_FS_API std::string root_name() const;
    /// "/" for an absolute path, else the empty string.
    KETRA_FS_API std::string root_directory() const;
    /// root_directory() as a path: "/" or the empty path. Built with the
    /// default check, so it counts as a use of the default check.
    KETRA_FS_API path root_path() const;
    /// The text after the root: "a/b" for "/a/b", all of a relative path.
    KETRA_FS_API path relative_path() const;
    /// The last element: "b" for "a/b", "/" for "/", "" for the empty path.
    KETRA_FS_API std::string leaf() const;
    /// Everything before the leaf: "a" for "a/b", "/" for "/a", the empty
    /// path for a path of one element ("a", "..", "/").
    KETRA_FS_API path branch_path() const;
    /// Always false.
    KETRA_FS_API bool has_root_name() const;
    /// Whether the path is absolute (its text begins with '/').
    KETRA_FS_API bool has_root_directory() const;
    /// The same test as has_root_directory().
    KETRA_FS_API bool has_root_path() const;
    /// Whether relative_path() is not empty.
    KETRA_FS_API bool has_relative_path() const;
    /// Whether branch_path() is not empty.
    KETRA_FS_API bool has_branch_path() const;
    /// Whether the path is absolute: the same test as has_root_directory().
    KETRA_FS_API bool is_complete() const;
    ///@}

    /// An iterator at the first element: the root "/" of an absolute path,
    /// else the first name; equal to end() for the empty path.
    KETRA_FS_API iterator begin() const;
    /// The iterator past the last element.
    iterator end() const;
    /// Orders paths element by element (std::lexicographical_compare of the
    /// elements, each compared as std::string, bytes unsigned): "/a" < "a",
    /// "a/b" < "a.b", "a" < "a/b". Throws nothing but std::bad_alloc.
    KETRA_FS_API bool operator<(const path& that) const;

    /// Removes every name followed by "..", together with that "..", by
    /// spelling alone: the disk is not consulted, so a symbolic link's ".."
    /// is not followed. "a/b/../c" becomes "a/c", "a/.." becomes ".",
    /// "/a/../.." becomes "/"; leading ".." of a relative path stay, and the
    /// empty path stays empty. A relative path stays relative: an empty
    /// element (from a doubled '/') that a removal leaves at its front is
    /// removed by a following ".." like a name, and is otherwise dropped
    /// ("x/..//y" becomes "y"). Throws nothing but std::bad_alloc.
    /// \return This path.
    KETRA_FS_API path& normalize();

private:
    // The tree walk keeps one entry's path and rewrites its names in place.
    friend struct detail::walk_imp;

    std::string m_text;
};

/// Bidirectional iterator over the elements of a path: the root "/" of an
/// absolute path, then each name between separators, ".." included.
///
/// The path must outlive the iterator and must not change while it is in use.
/// The current element is stored inside the iterator and operator* returns a
/// reference to it, so do not wrap this iterator in std::reverse_iterator
/// (it would return a reference into a destroyed copy): walk backwards with
/// operator--.
///
/// ABI: a frozen class (see "ABI" in the README): its inline members are
/// compiled into programs, so its members stay as released.
class path::iterator {
public:
    typedef std::bidirectional_iterator_tag iterator_category; ///< both directions
    typedef std::string value_type;                            ///< an element's text
    typedef std::ptrdiff_t difference_type;                    ///< unused distance type
    typedef const std::string* pointer;                        ///< points to the element
    typedef const std::string& reference;                      ///< refers to the element

    /// An iterator over no path; only assignable and comparable.
    iterator() = default;

    /// The current element; valid until this iterator moves or is destroyed.
    reference operator*() const noexcept { return m_element; }
    /// Pointer to the current element.
    pointer operator->() const noexcept { return &m_element; }

    /// Moves to the next element, or to the end.
    iterator& operator++() {
        increment();
        return *this;
    }
    /// Moves to the next element; returns the previous position.
    iterator operator++(int) {
        iterator old(*this);
        increment();
        return old;
    }
    /// Moves to the previous element. Not allowed at begin().
    iterator& operator--() {
        decrement();
        return *this;
    }
    /// Moves to the previous element; returns the previous position. Not
    /// allowed at begin().
    iterator operator--(int) {
        iterator old(*this);
        decrement();
        return old;
    }

    /// Equal when over the same path object and at the same position;
    /// iterators over two path objects are never equal.
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
        return a.m_owner == b.m_owner && a.m_offset == b.m_offset;
    }
    /// Not equal: see operator==.
    friend bool operator!=(const iterator& a, const iterator& b) noexcept { return !(a == b); }

    /// Moves to the next element, or to the end; at the end it stays there.
    KETRA_FS_API void increment();
    /// Moves to the previous element. Calling it at begin() is undefined.
    KETRA_FS_API void decrement();

private:
    friend class path;

    std::string m_element;
    const path* m_owner = nullptr;
    std::string::size_type m_offset = 0;
};

inline path::iterator path::end() const {
    iterator it;
    it.m_owner = this;
    it.m_offset = m_text.size();
    return it;
}

/// A copy of lhs with rhs appended by operator/=.
inline path operator/(const path& lhs, const path& rhs) {
    return lhs.m_joined(rhs);
}

/// Equal when neither orders before the other (the same elements).
inline bool operator==(const path& a, const path& b) {
    return !(a < b) && !(b < a);
}
/// Not equal: see operator==(const path&, const path&).
inline bool operator!=(const path& a, const path& b) {
    return !(a == b);
}
/// Orders after: b < a.
inline bool operator>(const path& a, const path& b) {
    return b < a;
}
/// Orders before or equal: !(b < a).
inline bool operator<=(const path& a, const path& b) {
    return !(b < a);
}
/// Orders after or equal: !(a < b).
inline bool operator>=(const path& a, const path& b) {
    return !(a < b);
}

/// Writes the stored text.
inline std::ostream& operator<<(std::ostream& os, const path& p) {
    return os << p.string();
}

namespace detail {
/// The hash of p's elements, in order: equal paths (operator==) hash equal,
/// also when their stored texts differ. Hook for the inline code of
/// std::hash<path>; not part of the API.
KETRA_FS_API std::size_t path_hash(const path& p) noexcept;
} // namespace detail

} // namespace filesystem
} // namespace ketra

namespace std {
/// Hashing of paths, consistent with operator==, so that paths can key
/// std::unordered_map and std::unordered_set.
template <> struct hash<ketra::filesystem::path> {
    /// The hash of p's elements; never throws.
    size_t operator()(const ketra::filesystem::path& p) const noexcept {
        return ketra::filesystem::detail::path_hash(p);
    }
};
} // namespace std

#endif // KETRA_FILESYSTEM_PATH_HPP
