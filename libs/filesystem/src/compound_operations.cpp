// Operations written only in terms of the public path and file system
// operations: directory chains and extensions.
//
// Contract: no system call of its own; the failures of the operations used
// pass through unchanged, with one failure of its own (a chain that meets a
// non-directory). Memory running out is reported as the operations unit
// reports it.

#include "filesystem/compound_operations.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"

#include "report.hpp"
#include "who.hpp"

#include <new>
#include <string>

namespace ketra {
namespace filesystem {

// Written in its non-throwing form, as the operations unit writes each
// operation; the throwing form raises what it reports.
bool create_directories(const path& ph, error& err) noexcept {
    if (ph.empty()) {
        err.clear();
        return false;
    }
    if (exists(ph, err)) {
        if (!is_directory(ph, err) && !err)
            sys::fail(err, sys::who::create_directories, ph, "path exists and is not a directory",
                      not_a_directory);
        return false;
    }
    try {
        // Create the missing ancestors first, from the top down.
        create_directories(ph.branch_path(), err);
    } catch (const std::bad_alloc&) { // the branch path could not be made
        sys::no_memory(err);
    }
    if (err)
        return false;
    create_directory(ph, err);
    return !err;
}

bool create_directories(const path& ph) {
    return sys::raising([&](error& err) { return create_directories(ph, err); });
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
