// Empties an upload area that other users write into, publishing its
// regular files into a public directory and removing everything else:
//
//   publish_upload AREA PUBLIC
//
// Both directories are opened once, as handles, and every name is resolved
// beneath them: a symbolic link planted in the area (to a file of someone
// else, to a directory outside) is removed as a link, never read or
// followed, and a directory swapped for such a link meanwhile makes the step
// fail instead of acting outside. Each regular file is written into PUBLIC
// whole or not at all (replacing a file of that name there), then removed
// from the area. Entries are handled in the order of their names; a failure
// is reported on stderr and the rest is still handled, and the exit status
// is then 1.

#include "filesystem/filesystem.hpp"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace fs = ketra::filesystem;

namespace {

int report(const fs::error& err) {
    std::cerr << "publish_upload: " << err.what() << '\n';
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: publish_upload AREA PUBLIC\n";
        return 2;
    }
    fs::error err;
    const fs::directory area(fs::path(argv[1], fs::native), err);
    if (err)
        return report(err);
    const fs::directory public_dir(fs::path(argv[2], fs::native), err);
    if (err)
        return report(err);

    // The area's own entries and their kinds, as the directory read tells
    // them: nothing is followed.
    fs::walk_options top_only;
    top_only.max_depth = 0;
    std::vector<std::pair<std::string, fs::file_type>> entries;
    fs::recursive_directory_iterator it = area.walk(fs::path(), top_only, err);
    if (err)
        return report(err);
    for (; it != fs::recursive_directory_iterator(); ++it)
        entries.emplace_back(it->path().string(), it->type());
    std::sort(entries.begin(), entries.end());

    int status = 0;
    for (const auto& entry : entries) {
        const fs::path name(entry.first, fs::native);
        if (entry.second == fs::file_type::regular) {
            const std::string data = area.read_file(name, err);
            if (!err)
                public_dir.write_file_atomic(name, data, fs::publish::replace, err);
            if (!err)
                area.remove(name, err);
            if (err) {
                status = report(err);
                continue;
            }
            std::cout << "published " << entry.first << " (" << data.size() << " bytes)\n";
        } else if (entry.second == fs::file_type::directory) {
            const std::uintmax_t n = area.remove_all(name, err);
            if (err) {
                status = report(err);
                continue;
            }
            std::cout << "removed directory " << entry.first << " (" << n << " entries)\n";
        } else {
            area.remove(name, err);
            if (err) {
                status = report(err);
                continue;
            }
            std::cout << "removed " << (entry.second == fs::file_type::symlink ? "link " : "")
                      << entry.first << '\n';
        }
    }
    return status;
}
