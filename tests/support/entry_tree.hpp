// A small tree with one entry of each kind the file system operations must
// tell apart, and a checker for the exceptions they throw.
#ifndef KETRA_FS_TEST_ENTRY_TREE_HPP
#define KETRA_FS_TEST_ENTRY_TREE_HPP

#include "fs_error_capture.hpp"
#include "test_support.hpp"

#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace test_support {

// In a fresh scratch directory: a regular file, a directory with one file in
// it, a symbolic link to each, a dangling link, a missing name and a name
// below the regular file.
struct entry_tree {
    scratch_dir scratch;
    const std::string file = scratch / "file";
    const std::string dir = scratch / "dir";
    const std::string link_to_file = scratch / "link_to_file";
    const std::string link_to_dir = scratch / "link_to_dir";
    const std::string dangling = scratch / "dangling";
    const std::string missing = scratch / "missing";
    const std::string below_file = scratch / "file/below";

    static constexpr const char* file_content = "0123456789";

    entry_tree() {
        write_file(file, file_content);
        make_dir(dir);
        write_file(dir + "/inside", "x");
        make_symlink(file, link_to_file);
        make_symlink(dir, link_to_dir);
        make_symlink(missing, dangling);
    }
};

// A scratch directory that an unprivileged child may enter and write to.
struct shared_scratch_dir : scratch_dir {
    shared_scratch_dir() {
        if (::chmod(str().c_str(), 0777) != 0)
            throw std::runtime_error("chmod " + str() + ": " + std::strerror(errno));
    }
};

// What a failing operation is expected to throw. An empty message means the
// system's description of sys; an empty path2 means a one-path form.
struct expected_error {
    std::string who;
    std::string path1;
    std::string path2;
    int sys;
    ketra::filesystem::error_code code;
    std::string message;
};

// Runs op and compares what it throws with want, message text included.
// Returns an empty string on a match, otherwise a description of every
// difference (usable in a test and in a forked child alike).
inline std::string error_mismatch(const std::function<void()>& op, const expected_error& want) {
    try {
        op();
    } catch (const ketra::filesystem::filesystem_error& e) {
        const std::string what =
            expected_what(want.who, want.path1, want.path2,
                          want.message.empty() ? std::strerror(want.sys) : want.message);

        std::string diff;
        auto compare = [&diff](const char* field, const std::string& got,
                               const std::string& expected) {
            if (got != expected)
                diff += std::string(field) + " is '" + got + "', expected '" + expected + "'; ";
        };
        compare("who", e.who(), want.who);
        compare("path1", e.path1().string(), want.path1);
        compare("path2", e.path2().string(), want.path2);
        compare("system_code", std::to_string(e.system_code()), std::to_string(want.sys));
        compare("category_code", std::to_string(e.category_code()), std::to_string(want.code));
        compare("what", e.what(), what);
        return diff;
    } catch (const std::exception& e) {
        return std::string("threw another exception: ") + e.what();
    }
    return "did not throw";
}

// For a forked child: 0 when diff is empty, otherwise prints diff to stderr
// and returns failure_status.
inline int child_status(const std::string& diff, int failure_status = 1) {
    if (diff.empty())
        return 0;
    std::fprintf(stderr, "%s\n", diff.c_str());
    return failure_status;
}

} // namespace test_support

#endif // KETRA_FS_TEST_ENTRY_TREE_HPP
