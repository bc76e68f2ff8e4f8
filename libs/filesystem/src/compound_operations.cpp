// Operations written only in terms of the public path and file system
// operations: directory chains and extensions.
//
// Contract: no system call of its own; the failures of the operations used
// pass through unchanged, with one failure of its own (a chain that meets a
// non-directory).

#include "filesystem/compound_operations.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"

#include "who.hpp"

#include <string>

namespace ketra {
namespace filesystem {

bool create_directories(const path& ph) {
    if (ph.empty() || exists(ph)) {
        if (!ph.empty() && !is_directory(ph))
            throw filesystem_error(sys::who::create_directories, ph,
                                   "path exists and is not a directory", not_a_directory);
        return false;
    }
    // Create the missing ancestors first, from the top down.
    create_directories(ph.branch_path());
    create_directory(ph);
    return true;
}

std::string extension(const path& ph) {
    std::string leaf = ph.leaf();
    const std::string::size_type dot = leaf.rfind('.');
    // Cut the leaf down in place: no second string.
    leaf.erase(0, dot == std::string::npos ? leaf.size() : dot);
    return leaf;
}

std::string basename(const path& ph) {
    std::string leaf = ph.leaf();
    const std::string::size_type dot = leaf.rfind('.');
    if (dot != std::string::npos)
        leaf.erase(dot);
    return leaf;
}

path change_extension(const path& ph, const std::string& new_extension) {
    path result = ph.branch_path();
    result /= path(basename(ph) + new_extension);
    return result;
}

} // namespace filesystem
} // namespace ketra
