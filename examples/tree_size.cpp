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
    const auto report = [&](const fs::error& failure) {
        std::cerr << "tree_size: " << failure.what() << '\n';
        status = 1;
    };
    // Failures are expected here (directories that cannot be read, entries
    // removed meanwhile), so the walk uses the forms that hold them in an
    // error instead of throwing.
    fs::error err;
    fs::recursive_directory_iterator it(dir, err);
    if (err) { // DIR itself could not be opened or read
        report(err);
        return status;
    }
    // A failed increment leaves the iterator on the directory it could not
    // open or read (or at the end, when that was DIR itself); the next
    // increment goes on after it.
    for (const fs::recursive_directory_iterator end; it != end; it.increment(err)) {
        if (err) {
            report(err);
            continue;
        }
        fs::error asked;
        switch (it->type(asked)) {
        case fs::file_type::regular:
            ++sum.files;
            sum.bytes += static_cast<std::uintmax_t>(it->status(asked).size());
            break;
        case fs::file_type::directory:
            ++sum.directories;
            break;
        case fs::file_type::symlink:
            ++sum.links;
            break;
        case fs::file_type::not_found: // removed meanwhile, or its kind unreadable
            break;
        default:
            ++sum.other;
            break;
        }
        if (asked)
            report(asked);
    }
    if (err) // reading DIR itself failed: the walk ended there
        report(err);
    std::cout << sum.bytes << plural(sum.bytes, " byte in ", " bytes in ") << sum.files
              << plural(sum.files, " file", " files") << ", " << sum.directories
              << plural(sum.directories, " directory", " directories") << ", " << sum.links
              << plural(sum.links, " symbolic link", " symbolic links");
    if (sum.other != 0)
        std::cout << ", " << sum.other << " other";
    std::cout << '\n';
    return status;
}
