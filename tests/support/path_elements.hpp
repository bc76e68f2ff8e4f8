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

} // namespace test_support

#endif // KETRA_FS_PATH_ELEMENTS_HPP
