// Adds up a directory tree, like a small `du`: the bytes of its regular
// files and how many files, directories and symbolic links it holds.
//
//   tree_size [--jobs N] DIR
//
// Symbolic links are counted, never followed. A directory that cannot be
// read is reported on stderr and its contents skipped; the walk goes on with
// the rest of the tree, and the exit status is then 1. Each entry's kind
// comes with the directory read, so only regular files cost a status call
// (for their size). With --jobs, the tree is walked on up to N threads (0:
// as many as the library chooses), which pays on large trees; the totals
// are the same.

#include "filesystem/filesystem.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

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

// The same sum on up to jobs threads: each entry is counted where it is
// yielded, into counters that every thread adds to.
int parallel_size(const fs::path& dir, unsigned jobs, totals& sum) {
    std::atomic<std::uintmax_t> bytes{0}, files{0}, directories{0}, links{0}, other{0};
    std::atomic<int> status{0};
    std::mutex report_lock; // one message at a time on stderr
    const auto report = [&](const char* what) {
        std::lock_guard<std::mutex> guard(report_lock);
        std::cerr << "tree_size: " << what << '\n';
        status = 1;
    };
    fs::walk_parallel(
        dir, {},
        [&](const fs::directory_entry& e) {
            try {
                switch (e.type()) {
                case fs::file_type::regular:
                    ++files;
                    bytes += static_cast<std::uintmax_t>(e.status().size());
                    break;
                case fs::file_type::directory:
                    ++directories;
                    break;
                case fs::file_type::symlink:
                    ++links;
                    break;
                case fs::file_type::not_found: // removed meanwhile
                    break;
                default:
                    ++other;
                    break;
                }
            } catch (const fs::filesystem_error& err) {
                report(err.what());
            }
            return fs::walk_action::go_on;
        },
        [&](const fs::error& err) {
            report(err.what()); // that directory is skipped, the walk goes on
            return fs::walk_action::go_on;
        },
        jobs);
    sum.bytes = bytes;
    sum.files = files;
    sum.directories = directories;
    sum.links = links;
    sum.other = other;
    return status;
}

} // namespace

int main(int argc, char** argv) {
    bool parallel = false;
    unsigned jobs = 0;
    int arg = 1;
    if (argc == 4 && std::strcmp(argv[1], "--jobs") == 0) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(argv[2], &end, 10);
        if (*argv[2] == '\0' || *end != '\0' || argv[2][0] == '-' || n > 1024) {
            std::cerr << "tree_size: --jobs takes a number of threads from 0 to 1024\n";
            return 2;
        }
        parallel = true;
        jobs = static_cast<unsigned>(n);
        arg = 3;
    } else if (argc != 2) {
        std::cerr << "usage: tree_size [--jobs N] DIR\n";
        return 2;
    }
    const fs::path dir(argv[arg], fs::native);

    totals sum;
    int status = 0;
    const auto report = [&](const fs::error& failure) {
        std::cerr << "tree_size: " << failure.what() << '\n';
        status = 1;
    };
    // With --jobs the sum is made in parallel_size, and the loop below
    // starts at the end.
    if (parallel) {
        try {
            status = parallel_size(dir, jobs, sum);
        } catch (const fs::filesystem_error& e) {
            std::cerr << "tree_size: " << e.what() << '\n';
            return 1;
        }
    }
    // Failures are expected here (directories that cannot be read, entries
    // removed meanwhile), so the walk uses the forms that hold them in an
    // error instead of throwing.
    fs::error err;
    fs::recursive_directory_iterator it =
        parallel ? fs::recursive_directory_iterator() : fs::recursive_directory_iterator(dir, err);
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
