// Lists the entries of one directory, like a small `ls -l`: kind, size,
// modification time and name, sorted by name.
//
//   list_dir DIR
//
// The kind comes with the directory read itself (no status call for it): a
// symbolic link is shown as "link", with the size and time of what it points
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
    std::string name;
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

const char* kind_name(fs::file_type t) {
    switch (t) {
    case fs::file_type::regular:
        return "file";
    case fs::file_type::directory:
        return "dir";
    case fs::file_type::symlink:
        return "link";
    case fs::file_type::fifo:
        return "fifo";
    case fs::file_type::socket:
        return "socket";
    case fs::file_type::block:
        return "block";
    case fs::file_type::character:
        return "char";
    default:
        return "?";
    }
}

// Throws filesystem_error when the entry cannot be examined.
listing_line describe(const fs::directory_entry& entry) {
    listing_line line;
    line.name = entry.path().leaf();
    line.kind = kind_name(entry.type());           // from the directory read
    const fs::file_status target = entry.status(); // follows a link: one status call
    if (target.type() == fs::file_type::not_found) // vanished, or a dangling link
        return line;
    if (target.type() != fs::file_type::directory)
        line.size = std::to_string(target.size());
    line.modified = format_time(target.last_write_time());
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

    std::vector<listing_line> lines;
    std::size_t count = 0;
    int status = 0;
    try {
        // Entries directly in dir (depth 0 only), each with its full path
        // dir/name; "." and ".." never appear.
        fs::walk_options here_only;
        here_only.max_depth = 0;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir, here_only)) {
            ++count;
            try {
                lines.push_back(describe(entry));
            } catch (const fs::filesystem_error& e) {
                // An entry that cannot be examined: report it, go on.
                std::cerr << "list_dir: " << e.what() << '\n';
                status = 1;
            }
        }
    } catch (const fs::filesystem_error& e) {
        std::cerr << "list_dir: " << e.what() << '\n';
        return 1;
    }
    // The system delivers entries in no particular order.
    std::sort(lines.begin(), lines.end(),
              [](const listing_line& a, const listing_line& b) { return a.name < b.name; });

    for (const listing_line& line : lines)
        std::cout << std::left << std::setw(6) << line.kind << std::right << std::setw(10)
                  << line.size << "  " << std::left << std::setw(16) << line.modified << "  "
                  << line.name << '\n';
    std::cout << count << (count == 1 ? " entry\n" : " entries\n");
    return status;
}
