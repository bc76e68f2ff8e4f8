// The path value class, its element iterator and the name checkers.
#ifndef KETRA_FILESYSTEM_PATH_HPP
#define KETRA_FILESYSTEM_PATH_HPP

#include "filesystem/config.hpp"

#include <cstddef>
#include <iterator>
#include <ostream>
#include <string>

namespace ketra {
namespace filesystem {

/// A name checker: receives one name (a single element of a path) and answers
/// whether it is acceptable.
typedef bool (*name_check_fn)(const std::string& name);

/// Accepts every name, the empty name included. Used for names that come from
/// the operating system itself.
KETRA_FS_API bool native(const std::string& name);
/// Accepts every name, the empty name included. Used for text that already is
/// the stored text of a path.
KETRA_FS_API bool no_check(const std::string& name);
/// A non-empty name made only of A-Z, a-z, 0-9, '.', '_' and '-'.
KETRA_FS_API bool portable_posix_name(const std::string& name);
/// A non-empty name with no control character and none of < > : " / \ |,
/// not ending in a blank, and not ending in '.' unless it is "." or "..".
KETRA_FS_API bool windows_name(const std::string& name);
/// The empty name, ".", "..", and every name that both windows_name and
/// portable_posix_name accept and that begins with neither '.' nor '-'.
KETRA_FS_API bool portable_name(const std::string& name);
/// ".", "..", and every portable_name with at most one '.', followed by at
/// most three characters.
KETRA_FS_API bool portable_file_name(const std::string& name);
/// ".", "..", and every portable_name without a '.'.
KETRA_FS_API bool portable_directory_name(const std::string& name);

/// A path held as one text in generic form, with '/' as the only separator.
class path {
public:
    class iterator;
    typedef iterator const_iterator;

    /// The empty path. Does not touch the default check.
    path() = default;
    /// Parses src under the default check (and so fixes the default check).
    /// Throws filesystem_error, who "ketra::filesystem::path", when the
    /// check refuses a name.
    KETRA_FS_API path(const std::string& src);
    KETRA_FS_API path(const char* src);
    /// Parses src under the given checker; the default check is not touched.
    KETRA_FS_API path(const std::string& src, name_check_fn checker);
    KETRA_FS_API path(const char* src, name_check_fn checker);

    /// Returns the default check and makes it unchangeable from now on.
    KETRA_FS_API static name_check_fn default_name_check();
    /// Replaces the default check; only allowed before its first use.
    KETRA_FS_API static void default_name_check(name_check_fn new_check);
    /// Whether the default check may still be replaced.
    KETRA_FS_API static bool default_name_check_writable();

    /// Appends rhs's stored text without name checking.
    KETRA_FS_API path& operator/=(const path& rhs);

    /// Appends src, checking every name with checker.
    KETRA_FS_API void m_path_append(const std::string& src, name_check_fn checker);
    /// Replaces the last element with new_leaf, unchecked and unparsed.
    KETRA_FS_API void m_replace_leaf(const char* new_leaf);

    /// The stored text.
    const std::string& string() const noexcept { return m_text; }
    bool empty() const noexcept { return m_text.empty(); }
    KETRA_FS_API std::string native_file_string() const;
    KETRA_FS_API std::string native_directory_string() const;

    // Decomposition.
    KETRA_FS_API std::string root_name() const;
    KETRA_FS_API std::string root_directory() const;
    KETRA_FS_API path root_path() const;
    KETRA_FS_API path relative_path() const;
    KETRA_FS_API std::string leaf() const;
    KETRA_FS_API path branch_path() const;
    KETRA_FS_API bool has_root_name() const;
    KETRA_FS_API bool has_root_directory() const;
    KETRA_FS_API bool has_root_path() const;
    KETRA_FS_API bool has_relative_path() const;
    KETRA_FS_API bool has_branch_path() const;
    KETRA_FS_API bool is_complete() const;

    // Element iteration and ordering.
    KETRA_FS_API iterator begin() const;
    iterator end() const;
    KETRA_FS_API bool operator<(const path& that) const;

    /// Removes every name followed by "..", without touching the disk.
    KETRA_FS_API path& normalize();

private:
    std::string m_text;
};

/// Bidirectional iterator over the elements of a path: the root "/" of an
/// absolute path, then each name between separators. The path must outlive
/// the iterator and must not change while it is in use.
class path::iterator {
public:
    typedef std::bidirectional_iterator_tag iterator_category;
    typedef std::string value_type;
    typedef std::ptrdiff_t difference_type;
    typedef const std::string* pointer;
    typedef const std::string& reference;

    iterator() = default;

    reference operator*() const noexcept { return m_element; }
    pointer operator->() const noexcept { return &m_element; }

    iterator& operator++() {
        increment();
        return *this;
    }
    iterator operator++(int) {
        iterator old(*this);
        increment();
        return old;
    }
    iterator& operator--() {
        decrement();
        return *this;
    }
    iterator operator--(int) {
        iterator old(*this);
        decrement();
        return old;
    }

    /// Equal when over the same path object and at the same position.
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
        return a.m_owner == b.m_owner && a.m_offset == b.m_offset;
    }
    friend bool operator!=(const iterator& a, const iterator& b) noexcept { return !(a == b); }

    KETRA_FS_API void increment();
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
    path result(lhs);
    result /= rhs;
    return result;
}

inline bool operator==(const path& a, const path& b) { return !(a < b) && !(b < a); }
inline bool operator!=(const path& a, const path& b) { return !(a == b); }
inline bool operator>(const path& a, const path& b) { return b < a; }
inline bool operator<=(const path& a, const path& b) { return !(b < a); }
inline bool operator>=(const path& a, const path& b) { return !(a < b); }

/// Writes the stored text.
inline std::ostream& operator<<(std::ostream& os, const path& p) { return os << p.string(); }

} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_PATH_HPP
