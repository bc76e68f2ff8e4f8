// Element walks over a path for the path tests and the fuzz target.
#ifndef KETRA_FS_PATH_ELEMENTS_HPP
#define KETRA_FS_PATH_ELEMENTS_HPP

#include "filesystem/path.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace test_support {

// The elements from begin() to end().
inline std::vector<std::string> elements_forward(const ketra::filesystem::path& p) {
    return std::vector<std::string>(p.begin(), p.end());
}

// The elements met stepping back from end() to begin(), in forward order.
inline std::vector<std::string> elements_backward(const ketra::filesystem::path& p) {
    std::vector<std::string> out;
    for (ketra::filesystem::path::iterator it = p.end(); it != p.begin();)
        out.push_back(*--it);
    std::reverse(out.begin(), out.end());
    return out;
}

// Whether every ".." of p is a leading element of a relative path: none
// follows a name, and an absolute path holds none.
inline bool dot_dots_only_leading(const ketra::filesystem::path& p) {
    bool name_seen = false;
    for (const std::string& e : p) {
        if (e == "..") {
            if (name_seen || p.is_complete())
                return false;
        } else if (e != "/") {
            name_seen = true;
        }
    }
    return true;
}

// Every string of length 0 to max_len over alphabet.
inline std::vector<std::string> all_strings(const std::string& alphabet, std::size_t max_len) {
    std::vector<std::string> out{""};
    std::size_t level_begin = 0;
    for (std::size_t len = 1; len <= max_len; ++len) {
        const std::size_t level_end = out.size();
        for (std::size_t i = level_begin; i < level_end; ++i)
            for (char c : alphabet)
                out.push_back(out[i] + c);
        level_begin = level_end;
    }
    return out;
}

} // namespace test_support

#endif // KETRA_FS_PATH_ELEMENTS_HPP
