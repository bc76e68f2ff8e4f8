// Operations on the file system, and the directory iterator.
#ifndef KETRA_FILESYSTEM_OPERATIONS_HPP
#define KETRA_FILESYSTEM_OPERATIONS_HPP

#include "filesystem/config.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>

namespace ketra {
namespace filesystem {

// Status queries.
KETRA_FS_API bool possible_large_file_size_support();
KETRA_FS_API bool exists(const path& ph);
KETRA_FS_API bool symbolic_link_exists(const path& ph);
KETRA_FS_API bool is_directory(const path& ph);
KETRA_FS_API std::int64_t file_size(const path& ph);
KETRA_FS_API std::time_t last_write_time(const path& ph);
KETRA_FS_API bool equivalent(const path& ph1, const path& ph2);

// Modifying operations.
KETRA_FS_API bool create_directory(const path& ph);
KETRA_FS_API bool remove(const path& ph);
KETRA_FS_API void rename(const path& from, const path& to);
KETRA_FS_API void last_write_time(const path& ph, std::time_t new_time);
KETRA_FS_API void copy_file(const path& from, const path& to);

namespace detail {
[[noreturn]] KETRA_FS_API void throw_copy_file_error(const path& from, const path& to);
} // namespace detail

// Emptiness test and recursive removal.
KETRA_FS_API bool _is_empty(const path& ph);
inline bool is_empty(const path& ph) { return _is_empty(ph); }
KETRA_FS_API std::uintmax_t remove_all(const path& ph);

// Working directory and completion.
KETRA_FS_API path current_path();
KETRA_FS_API const path& initial_path();
KETRA_FS_API path complete(const path& ph, const path& base);
KETRA_FS_API path system_complete(const path& ph);

// Directory iteration.
namespace detail {
struct dir_itr_imp;
KETRA_FS_API void dir_itr_init(std::shared_ptr<dir_itr_imp>& state, const path& dir);
KETRA_FS_API void dir_itr_increment(std::shared_ptr<dir_itr_imp>& state);
KETRA_FS_API const path& dir_itr_dereference(const std::shared_ptr<dir_itr_imp>& state);
} // namespace detail

/// Single-pass iterator over the entries of one directory, yielding each
/// entry's full path and skipping "." and "..". Copies share one position.
class directory_iterator {
public:
    typedef std::input_iterator_tag iterator_category;
    typedef path value_type;
    typedef std::ptrdiff_t difference_type;
    typedef const path* pointer;
    typedef const path& reference;

    /// The end iterator.
    directory_iterator() noexcept = default;
    /// Opens dir and moves to its first entry (or to the end).
    explicit directory_iterator(const path& dir) { detail::dir_itr_init(m_state, dir); }

    reference operator*() const {
        assert(m_state && "dereferencing an end directory_iterator");
        return detail::dir_itr_dereference(m_state);
    }
    pointer operator->() const { return &**this; }

    directory_iterator& operator++() {
        assert(m_state && "incrementing an end directory_iterator");
        detail::dir_itr_increment(m_state);
        return *this;
    }

    /// What a postfix increment returns: the entry the iterator stood on
    /// before it moved (copies share one position, so a copy of the iterator
    /// could not keep it).
    class postfix_value {
    public:
        explicit postfix_value(const path& value) : m_value(value) {}
        const path& operator*() const noexcept { return m_value; }
        const path* operator->() const noexcept { return &m_value; }

    private:
        path m_value;
    };

    postfix_value operator++(int) {
        postfix_value old(**this);
        ++*this;
        return old;
    }

    /// Equal when both share one traversal; all end iterators are equal.
    friend bool operator==(const directory_iterator& a, const directory_iterator& b) noexcept {
        return a.m_state == b.m_state;
    }
    friend bool operator!=(const directory_iterator& a, const directory_iterator& b) noexcept {
        return !(a == b);
    }

private:
    std::shared_ptr<detail::dir_itr_imp> m_state;
};

/// Range support: for (const path& p : directory_iterator(dir)) ...
inline directory_iterator begin(directory_iterator it) noexcept { return it; }
inline directory_iterator end(const directory_iterator&) noexcept { return directory_iterator(); }

} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_OPERATIONS_HPP
