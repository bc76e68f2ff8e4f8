// Lists the entries of one directory, like a small `ls -l`: kind, size,
// modification time and name, sorted by name.
//
//   list_dir DIR
//
// A symbolic link is shown as "link" with the size and time of what it points
// to; a dangling link has neither. A directory has no size.

#include "filesystem/filesystem.hpp"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;

namespace {

struct listing_line {
    std::string kind;
    std::string size = "-";
    std::string modified = "-";
};

std::string format_time(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// Throws filesystem_error when the entry vanished or cannot be examined.
listing_line describe(const fs::path& entry) {
    listing_line line;
    const bool link = fs::symbolic_link_exists(entry);
    if (link && !fs::exists(entry)) { // dangling: nothing to measure
        line.kind = "link";
        return line;
    }
    const bool dir = fs::is_directory(entry); // follows a link to its target
    line.kind = link ? "link" : dir ? "dir" : "file";
    if (!dir)
        line.size = std::to_string(fs::file_size(entry));
    line.modified = format_time(fs::last_write_time(entry));
    return line;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: list_dir DIR\n";
        return 2;
    }
    // A name typed by the user is a name of this system: take it as it is,
    // rather than through the default (portable) check.
    const fs::path dir(argv[1], fs::native);

    std::vector<fs::path> entries;
    try {
        // Each entry is the full path dir/name; "." and ".." never appear.
        for (const fs::path& entry : fs::directory_iterator(dir))
            entries.push_back(entry);
    } catch (const fs::filesystem_error& e) {
        std::cerr << "list_dir: " << e.what() << '\n';
        return 1;
    }
    // The system delivers entries in no particular order.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.leaf() < b.leaf(); });

    int status = 0;
    for (const fs::path& entry : entries) {
        try {
            const listing_line line = describe(entry);
            std::cout << std::left << std::setw(6) << line.kind << std::right << std::setw(10)
                      << line.size << "  " << std::left << std::setw(16) << line.modified << "  "
                      << entry.leaf() << '\n';
        } catch (const fs::filesystem_error& e) {
            // Another process may remove an entry while we list: report it, go on.
            std::cerr << "list_dir: " << e.what() << '\n';
            status = 1;
        }
    }
    std::cout << entries.size() << (entries.size() == 1 ? " entry\n" : " entries\n");
    return status;
}
