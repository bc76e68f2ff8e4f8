// Copies a directory tree into a new directory and says what it copied: a
// front end of fs::copy_tree.
//
//   copy_tree SOURCE TARGET
//
// TARGET must not exist (its parent must), and nothing is ever overwritten.
// Symbolic links are copied as links, with their text exactly as it stands,
// and never followed. Files and directories keep their permission bits
// (never set-user-ID or set-group-ID) and their times to the nanosecond;
// anything else (a FIFO, a socket, a device) is counted as skipped. When a
// step fails, the copy stops with the library's message, and what was
// copied so far stays in place.

#include "filesystem/filesystem.hpp"

#include <cstdint>
#include <iostream>

namespace fs = ketra::filesystem;

namespace {

const char* plural(std::uintmax_t n, const char* one, const char* many) {
    return n == 1 ? one : many;
}

void print(const fs::copy_tree_summary& done, const fs::path& target) {
    std::cout << "copied " << done.files << plural(done.files, " file (", " files (") << done.bytes
              << (done.bytes == 1 ? " byte), " : " bytes), ") << done.directories
              << plural(done.directories, " directory", " directories") << " and " << done.symlinks
              << plural(done.symlinks, " symbolic link", " symbolic links") << " into \"" << target
              << '"';
    if (done.skipped != 0)
        std::cout << "; skipped " << done.skipped << plural(done.skipped, " entry", " entries");
    std::cout << '\n';
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: copy_tree SOURCE TARGET\n";
        return 2;
    }
    const fs::path source(argv[1], fs::native);
    const fs::path target(argv[2], fs::native);

    // copy_tree merges into an existing directory; this program makes a new
    // one only. exists() alone misses a dangling link: refuse that too.
    if (fs::exists(target) || fs::symbolic_link_exists(target)) {
        std::cerr << "copy_tree: \"" << target << "\" already exists; nothing copied\n";
        return 1;
    }
    fs::error err;
    const fs::copy_tree_summary done = fs::copy_tree(source, target, fs::copy_tree_options(), err);
    if (err) {
        std::cerr << "copy_tree: " << err.what() << '\n';
        if (done.files + done.directories + done.symlinks != 0) {
            std::cout << "stopped; so far ";
            print(done, target);
        }
        return 1;
    }
    print(done, target);
    return 0;
}
