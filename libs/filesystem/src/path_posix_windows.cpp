// The path value class: name checkers, the default-check policy, the append
// grammar, decomposition, element iteration, ordering and normalization.
//
// Contract: nothing here touches the file system. A path's text is always in
// the grammar's canonical shape; every name a caller gives passes its checker
// or the construction throws; the fast scans (path_scan.inc) give exactly the
// answers of the plain rules, which each have one home in this file.

#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h> // for the vector scan in path_scan.inc
#endif

namespace ketra {
namespace filesystem {

namespace {

// Character classes of the checkers, as compile-time tables so that they are
// ready before any static initialiser of a program can construct a path.
struct char_table {
    bool member[256];
};

constexpr char posix_portable_charset[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
// Every control character from 0x00 (NUL included) to 0x1F, then < > : " / \ |.
constexpr char windows_forbidden_charset[] =
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F"
    "<>:\"/\\|";

// The forbidden set holds a NUL, so a length comes from the array size.
template <std::size_t N> constexpr char_table make_table(const char (&set)[N]) {
    char_table t{};
    for (std::size_t i = 0; i + 1 < N; ++i)
        t.member[static_cast<unsigned char>(set[i])] = true;
    return t;
}

static_assert(sizeof(posix_portable_charset) - 1 == 65, "portable character set has 65 members");
static_assert(sizeof(windows_forbidden_charset) - 1 == 39,
              "forbidden character set has 39 members");

constexpr char_table posix_portable = make_table(posix_portable_charset);
constexpr char_table windows_forbidden = make_table(windows_forbidden_charset);

bool is_dot_or_dot_dot(const char* p, std::size_t n) {
    return p[0] == '.' && (n == 1 || (n == 2 && p[1] == '.'));
}

// The byte rules of portable_name beside its character set: a name may not
// begin with '.' or '-', nor end with '.'.
constexpr bool bad_first_byte(char c) {
    return c == '.' || c == '-';
}
constexpr bool bad_last_byte(char c) {
    return c == '.';
}

bool is_dot_or_dot_dot(const std::string& name) {
    return !name.empty() && is_dot_or_dot_dot(name.data(), name.size());
}

// portable_name for a name other than "" "." and "..", in one pass: a
// portable character never is one that windows_name forbids, and neither a
// blank nor any other character outside the portable set passes, so the
// two checks reduce to the portable set, no leading '.' or '-', and no
// trailing '.'.
bool is_portable_plain_name(const char* p, std::size_t n) {
    if (bad_first_byte(p[0]) || bad_last_byte(p[n - 1]))
        return false;
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i)
        ok &= posix_portable.member[static_cast<unsigned char>(p[i])];
    return ok;
}

// The default-check policy. Atomic (relaxed) so that threads constructing
// paths at the same time do not race; both start as constant data.
std::atomic<name_check_fn> default_check{&portable_name};
std::atomic<bool> safe_to_write_check{true};

const char path_who[] = "ketra::filesystem::path";

// Where the last element of text[0, range_end) begins. A '/' that ends the
// range is itself the last element, so the leaf of "/" is "/".
std::string::size_type leaf_pos(const std::string& text, std::string::size_type range_end) {
    if (range_end == 0)
        return 0;
    if (text[range_end - 1] == '/')
        return range_end - 1;
    const char* const p = text.data();
#if defined(__GLIBC__)
    // The C library's backward search reads many bytes at a time; this runs
    // for every entry a directory iteration yields.
    const void* const slash = ::memrchr(p, '/', range_end - 1);
    return slash == nullptr ? 0 : static_cast<const char*>(slash) - p + 1;
#else
    // A plain loop: the last element is short, and the string's own rfind
    // costs several times as much for it.
    std::string::size_type pos = range_end - 1;
    while (pos > 0 && p[pos - 1] != '/')
        --pos;
    return pos;
#endif
}

#include "path_scan.inc"

// The common case of the grammar in one pass. When src[cur, n) is a run of
// names and ".." elements, each one '/' from the next, none empty, none ".",
// without a trailing '/', and text is not ".", the grammar appends one
// separator and that run unchanged. The fast way is taken only for the
// library's own checkers, whose answer depends on the name alone, so not
// calling them is not observable; a name they refuse leaves the work (and
// the error) to the general loop. Returns false, text untouched, whenever
// the general loop is needed.
bool append_simple(std::string& text, const char* src, std::string::size_type cur,
                   std::string::size_type n, name_check_fn checker) {
    const bool portable = checker == &portable_name;
    if (!portable && checker != &no_check && checker != &native)
        return false;
    if (cur == n)
        return true;
    if (text.size() == 1 && text[0] == '.')
        return false;
    if (!is_simple_run(src + cur, n - cur, portable))
        return false;
    // At most one allocation, of the final size.
    if (text.empty()) {
        text = std::string(src + cur, n - cur); // moved in: no swap of two buffers
        return true;
    }
    if (text.capacity() < text.size() + 1 + (n - cur))
        text.reserve(text.size() + 1 + (n - cur));
    if (text.back() != '/')
        text.push_back('/');
    text.append(src + cur, n - cur);
    return true;
}

// The append grammar over src[0, n); src must not point into text.
void append_source(std::string& text, const char* src, std::string::size_type n,
                   name_check_fn checker) {
    if (n == 0)
        return;
    std::string::size_type cur = 0;
    if (src[0] == '/') {
        ++cur;
        if (text.empty())
            text.assign(1, '/');
    }
    if (append_simple(text, src, cur, n, checker))
        cur = n;
    else if (text.capacity() < text.size() + n + 1)
        text.reserve(text.size() + n + 1);
    std::string name;
    while (cur < n) {
        if (text.size() == 1 && text[0] == '.')
            text.clear();
        if (src[cur] == '.' && (cur + 1 == n || src[cur + 1] == '/')) {
            if (text.empty())
                text.assign(1, '.');
            cur += 1;
        } else {
            if (!text.empty() && text.back() != '/')
                text.push_back('/');
            if (src[cur] == '.' && cur + 1 < n && src[cur + 1] == '.' &&
                (cur + 2 == n || src[cur + 2] == '/')) {
                text.append("..", 2);
                cur += 2;
            } else {
                // A name: the character at the cursor, whatever it is, and
                // everything up to the next '/'.
                const void* slash =
                    cur + 1 < n ? std::memchr(src + cur + 1, '/', n - cur - 1) : nullptr;
                const std::string::size_type end =
                    slash
                        ? static_cast<std::string::size_type>(static_cast<const char*>(slash) - src)
                        : n;
                name.assign(src + cur, end - cur);
                if (!checker(name))
                    throw filesystem_error(path_who, "invalid name \"" + name + "\" in path: \"" +
                                                         std::string(src, n) + "\"");
                text.append(src + cur, end - cur);
                cur = end;
            }
        }
        if (cur < n)
            ++cur; // the one separator after the element
    }
    // No ".." directly after the root: "/.." is "/", "/../a" is "/a". The
    // leading ".." elements are counted first and erased in one step, each
    // with the '/' that follows it.
    if (!text.empty() && text[0] == '/') {
        std::string::size_type end = 1;
        while (end + 2 <= text.size() && text[end] == '.' && text[end + 1] == '.') {
            if (end + 2 == text.size()) {
                end += 2;
                break;
            }
            if (text[end + 2] != '/')
                break;
            end += 3;
        }
        if (end > 1)
            text.erase(1, end - 1);
    }
}

// Length of the first element of text: its root "/", or its first name.
std::string::size_type first_element_length(const std::string& text) {
    if (text.empty())
        return 0;
    const std::string::size_type stop = text.find('/');
    if (stop == 0)
        return 1;
    return stop == std::string::npos ? text.size() : stop;
}

// Moves the element [offset, offset + length) of text to the next element;
// at the end, offset is text.size() and length 0.
void next_element(const std::string& text, std::string::size_type& offset,
                  std::string::size_type& length) {
    offset += length;
    if (offset == text.size()) {
        length = 0;
        return;
    }
    if (text[offset] == '/')
        ++offset;
    // Elements are short: a plain loop beats a call to find.
    const char* const p = text.data();
    std::string::size_type stop = offset;
    while (stop < text.size() && p[stop] != '/')
        ++stop;
    length = stop - offset;
}

// element = text[offset, offset + length). clear and append reuse the
// element's buffer and skip the general replace, which costs several times
// as much for an element of a few bytes.
void set_element(std::string& element, const std::string& text, std::string::size_type offset,
                 std::string::size_type length) {
    element.clear();
    element.append(text.data() + offset, length);
}

void first_name(const std::string& text, std::string& element) {
    set_element(element, text, 0, first_element_length(text));
}

bool is_absolute(const std::string& text) {
    return !text.empty() && text[0] == '/';
}

} // namespace

// ---- checkers ---------------------------------------------------------------

bool native(const std::string&) {
    return true;
}

bool no_check(const std::string&) {
    return true;
}

bool portable_posix_name(const std::string& name) {
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!posix_portable.member[c])
            return false;
    return true;
}

bool windows_name(const std::string& name) {
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (windows_forbidden.member[c])
            return false;
    const char last = name.back();
    if (last == ' ')
        return false;
    if (last == '.')
        return is_dot_or_dot_dot(name);
    return true;
}

bool portable_name(const std::string& name) {
    if (name.empty() || is_dot_or_dot_dot(name))
        return true;
    return is_portable_plain_name(name.data(), name.size());
}

bool portable_file_name(const std::string& name) {
    if (is_dot_or_dot_dot(name))
        return true;
    if (!portable_name(name))
        return false;
    const std::string::size_type dot = name.find('.');
    if (dot == std::string::npos)
        return true;
    if (name.find('.', dot + 1) != std::string::npos)
        return false;
    return dot + 5 > name.size();
}

bool portable_directory_name(const std::string& name) {
    if (is_dot_or_dot_dot(name))
        return true;
    return portable_name(name) && name.find('.') == std::string::npos;
}

// ---- default-check policy -----------------------------------------------------

name_check_fn path::default_name_check() {
    // Read before writing, so that constructions on many threads do not keep
    // writing the same cache line.
    if (safe_to_write_check.load(std::memory_order_relaxed))
        safe_to_write_check.store(false, std::memory_order_relaxed);
    return default_check.load(std::memory_order_relaxed);
}

void path::default_name_check(name_check_fn new_check) {
    if (new_check == nullptr)
        throw filesystem_error("ketra::filesystem::default_name_check", "null name check");
    if (!safe_to_write_check.exchange(false, std::memory_order_relaxed))
        throw filesystem_error("ketra::filesystem::default_name_check",
                               "default name check already set");
    default_check.store(new_check, std::memory_order_relaxed);
}

bool path::default_name_check_writable() {
    return safe_to_write_check.load(std::memory_order_relaxed);
}

// ---- construction and appending -------------------------------------------------

path::path(const std::string& src) {
    append_source(m_text, src.data(), src.size(), default_name_check());
}

path::path(const char* src) {
    append_source(m_text, src, std::strlen(src), default_name_check());
}

path::path(const std::string& src, name_check_fn checker) {
    append_source(m_text, src.data(), src.size(), checker);
}

path::path(const char* src, name_check_fn checker) {
    append_source(m_text, src, std::strlen(src), checker);
}

path& path::operator/=(const path& rhs) {
    m_path_append(rhs.m_text, no_check);
    return *this;
}

path path::m_joined(const path& rhs) const {
    path result;
    // An empty text takes the appended one over as it is, so room is made
    // only in front of a text: at most one '/' goes between the two.
    if (!m_text.empty())
        result.m_text.reserve(m_text.size() + 1 + rhs.m_text.size());
    result.m_text = m_text;
    result.m_path_append(rhs.m_text, no_check);
    return result;
}

void path::m_path_append(const std::string& src, name_check_fn checker) {
    if (&src == &m_text) {
        // Appending a path to itself: work on the source as it was.
        const std::string copy(src);
        append_source(m_text, copy.data(), copy.size(), checker);
    } else {
        append_source(m_text, src.data(), src.size(), checker);
    }
}

void path::m_replace_leaf(const char* new_leaf) {
    m_text.erase(leaf_pos(m_text, m_text.size()));
    m_text.append(new_leaf);
}

std::string path::native_file_string() const {
    return m_text;
}

std::string path::native_directory_string() const {
    return native_file_string();
}

// ---- decomposition --------------------------------------------------------------

std::string path::root_name() const {
    return std::string();
}

std::string path::root_directory() const {
    return is_absolute(m_text) ? std::string(1, '/') : std::string();
}

path path::root_path() const {
    return path(root_directory());
}

path path::relative_path() const {
    const std::string::size_type start = is_absolute(m_text) ? 1 : 0;
    path result;
    append_source(result.m_text, m_text.data() + start, m_text.size() - start, no_check);
    return result;
}

std::string path::leaf() const {
    return m_text.substr(leaf_pos(m_text, m_text.size()));
}

path path::branch_path() const {
    std::string::size_type end = leaf_pos(m_text, m_text.size());
    if (end > 1 && m_text[end - 1] == '/')
        --end;
    path result;
    append_source(result.m_text, m_text.data(), end, no_check);
    return result;
}

bool path::has_root_name() const {
    return false;
}

bool path::has_root_directory() const {
    return is_absolute(m_text);
}

bool path::has_root_path() const {
    return has_root_directory();
}

bool path::is_complete() const {
    return has_root_directory();
}

// A non-empty source never comes out of the grammar as the empty text, so
// the has_ forms need only the length of the piece.
bool path::has_relative_path() const {
    return m_text.size() > (is_absolute(m_text) ? 1u : 0u);
}

bool path::has_branch_path() const {
    return leaf_pos(m_text, m_text.size()) > 0;
}

// ---- iteration and ordering -----------------------------------------------------

path::iterator path::begin() const {
    iterator it;
    it.m_owner = this;
    it.m_offset = 0;
    first_name(m_text, it.m_element);
    return it;
}

void path::iterator::increment() {
    const std::string& text = m_owner->m_text;
    std::string::size_type length = m_element.size();
    next_element(text, m_offset, length);
    set_element(m_element, text, m_offset, length);
}

void path::iterator::decrement() {
    const std::string& text = m_owner->m_text;
    std::string::size_type stop = m_offset;
    if (stop > 1 && text[stop - 1] == '/')
        --stop;
    m_offset = leaf_pos(text, stop);
    set_element(m_element, text, m_offset, stop - m_offset);
}

namespace {

// Element-by-element ordering, walking both texts.
bool elements_less(const std::string& a, const std::string& b) {
    std::string::size_type a_off = 0, a_len = first_element_length(a);
    std::string::size_type b_off = 0, b_len = first_element_length(b);
    for (;;) {
        const bool a_done = a_off == a.size();
        const bool b_done = b_off == b.size();
        if (a_done || b_done)
            return a_done && !b_done;
        const int c = a.compare(a_off, a_len, b, b_off, b_len);
        if (c != 0)
            return c < 0;
        next_element(a, a_off, a_len);
        next_element(b, b_off, b_len);
    }
}

} // namespace

bool path::operator<(const path& that) const {
    const std::string& a = m_text;
    const std::string& b = that.m_text;
    // Up to the first byte where the texts differ, both split into the same
    // elements, so that byte decides: an element that ends there (at a '/')
    // is a prefix of the other's and orders first, a text that ends there
    // has the shorter sequence, and two other bytes compare unsigned. Only
    // where a '/' may be a skipped separator rather than an element's end
    // (right after a root '/', or as the one byte more at the end of a
    // text) is the element walk needed.
    const std::string::size_type n = a.size() < b.size() ? a.size() : b.size();
    std::string::size_type i = 0;
    // Eight bytes at a time over the common prefix, then byte by byte.
    for (std::uint64_t x, y; i + 8 <= n; i += 8) {
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y)
            break;
    }
    while (i < n && a[i] == b[i])
        ++i;
    if (i == b.size())
        return false; // that's elements are a prefix of these, or all of them
    if (i == a.size()) {
        // A single '/' more may be a separator that ends the text, adding
        // no element.
        if (b.size() == i + 1 && b[i] == '/')
            return elements_less(a, b);
        return true;
    }
    if (i == 1 && a[0] == '/')
        return elements_less(a, b);
    if (i > 0) {
        if (a[i] == '/')
            return true;
        if (b[i] == '/')
            return false;
    }
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
}

namespace detail {

// Each element's bytes are hashed and the results chained in order. The text
// is walked element by element exactly as the ordering walks it, so that
// equal paths hash equal whatever their stored texts ("/a" and, built under
// no_check, "//a" have the same elements).
std::size_t path_hash(const path& p) noexcept {
    const std::string& text = p.string();
    const std::hash<std::string_view> element_hash;
    std::size_t h = 0;
    std::string::size_type offset = 0;
    std::string::size_type length = first_element_length(text);
    while (offset != text.size()) {
        const std::size_t e = element_hash(std::string_view(text.data() + offset, length));
        h ^= e + static_cast<std::size_t>(0x9e3779b97f4a7c15ULL) + (h << 6) + (h >> 2);
        next_element(text, offset, length);
    }
    return h;
}

} // namespace detail

// ---- normalization --------------------------------------------------------------

// One pass from left to right that compacts the text in place. The kept
// text p[0, out) never runs ahead of the element being read at p[in, ...),
// and it is empty or ends in a '/'. A ".." element behind that '/' cancels
// the last kept element, whatever it holds (a name, "." or nothing), unless
// that element is itself "..": the element is dropped, the '/' in front of
// it stays, and the ".." and the separator after it are never copied.
// Behind the root at position 0 the ".." goes alone. A relative text whose
// kept part is empty cannot hold an empty element at its front (its '/'
// would read as a root), so such elements are only counted, and a ".."
// cancels one of them as it would cancel a kept one; the rest are dropped,
// and a relative path never becomes absolute. Every byte is copied at most
// once, and the backward search for the start of a cancelled element reads
// only bytes that are then dropped, so the time is linear. On every text the
// result is the one that cancelling each element followed by ".." (an empty
// one included, but never a "..") gives.
path& path::normalize() {
    if (m_text.empty())
        return *this;
    const std::string::size_type first = m_text.find("/..");
    if (first != std::string::npos) {
        // The text up to the first "/.." and its '/' stay as they are.
        char* const p = &m_text[0];
        const std::string::size_type n = m_text.size();
        std::string::size_type out = first + 1;
        std::string::size_type in = first + 1;
        // Empty elements at the front of a relative text's kept part, which
        // is then empty (out is 0 only for a relative text: a root stays).
        std::string::size_type hidden = 0;
        for (;;) {
            const bool dot_dot =
                in + 1 < n && p[in] == '.' && p[in + 1] == '.' && (in + 2 == n || p[in + 2] == '/');
            bool cancels = false;
            if (dot_dot && out > 0) {
                // The '/' in front is at q; the kept element before it, if
                // it is "..", has no name to cancel, and this ".." stays too.
                const std::string::size_type q = out - 1;
                const bool dot_dot_in_front =
                    (q == 2 && p[0] == '.' && p[1] == '.') ||
                    (q >= 3 && p[q - 3] == '/' && p[q - 2] == '.' && p[q - 1] == '.');
                if (!dot_dot_in_front) {
                    if (q == 0) {
                        out = 1; // the root stays
                    } else {
                        out = q;
                        while (out > 0 && p[out - 1] != '/')
                            --out;
                    }
                    cancels = true;
                }
            } else if (dot_dot && hidden > 0) {
                --hidden;
                cancels = true;
            }
            if (cancels) {
                in += 2;
                if (in == n)
                    break;
                ++in; // the separator after the ".."
                continue;
            }
            if (out == 0 && in < n && p[in] == '/') {
                ++hidden; // an empty element, and the separator after it
                ++in;
                continue;
            }
            // Keep the element and the separator after it. Elements are
            // short: a byte loop beats calls to memchr and memmove.
            while (in < n && p[in] != '/')
                p[out++] = p[in++];
            if (in == n)
                break;
            p[out++] = p[in++];
        }
        m_text.resize(out);
    }
    if (m_text.empty())
        m_text.assign(1, '.');
    else if (m_text.size() > 1 && m_text.back() == '/')
        m_text.pop_back();
    return *this;
}

} // namespace filesystem
} // namespace ketra
