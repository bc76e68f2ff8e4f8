// Adds up a directory tree, like a small `du`: the bytes of its regular
// files and how many files, directories and symbolic links it holds.
//
//   tree_size DIR
//
// Symbolic links are counted, never followed. A directory that cannot be
// read is reported on stderr and its contents skipped; the walk goes on with
// the rest of the tree, and the exit status is then 1. Each entry's kind
// comes with the directory read, so only regular files cost a status call
// (for their size).

#include "filesystem/filesystem.hpp"

#include <cstdint>
#include <iostream>

namespace fs = ketra::filesystem;

namespace {

struct totals {
    std::uintmax_t bytes = 0;
    std::uintmax_t files = 0;
    std::uintmax_t directories = 0;
    std::uintmax_t links = 0;
    std::uintmax_t other = 0; // FIFOs, sockets, devices
};

const char* plural(std::uintmax_t n, const char* one, const char* many) {
    return n == 1 ? one : many;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tree_size DIR\n";
        return 2;
    }
    const fs::path dir(argv[1], fs::native);

    totals sum;
    int status = 0;
    try {
        fs::recursive_directory_iterator it(dir);
        for (const fs::recursive_directory_iterator end; it != end;) {
            try {
                switch (it->type()) {
                case fs::file_type::regular:
                    ++sum.files;
                    sum.bytes += static_cast<std::uintmax_t>(it->status().size());
                    break;
                case fs::file_type::directory:
                    ++sum.directories;
                    break;
                case fs::file_type::symlink:
                    ++sum.links;
                    break;
                case fs::file_type::not_found: // removed meanwhile
                    break;
                default:
                    ++sum.other;
                    break;
                }
            } catch (const fs::filesystem_error& e) {
                std::cerr << "tree_size: " << e.what() << '\n';
                status = 1;
            }
            // A failed increment leaves the iterator on the directory it
            // could not open or read (or at the end, when that was DIR
            // itself); the next increment goes on after it.
            for (;;) {
                try {
                    ++it;
                    break;
                } catch (const fs::filesystem_error& e) {
                    std::cerr << "tree_size: " << e.what() << '\n';
                    status = 1;
                    if (it == end)
                        break;
                }
            }
        }
    } catch (const fs::filesystem_error& e) {
        std::cerr << "tree_size: " << e.what() << '\n';
        return 1;
    }
    std::cout << sum.bytes << plural(sum.bytes, " byte in ", " bytes in ") << sum.files
              << plural(sum.files, " file", " files") << ", " << sum.directories
              << plural(sum.directories, " directory", " directories") << ", " << sum.links
              << plural(sum.links, " symbolic link", " symbolic links");
    if (sum.other != 0)
        std::cout << ", " << sum.other << " other";
    std::cout << '\n';
    return status;
}
