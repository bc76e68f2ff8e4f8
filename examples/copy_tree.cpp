// Copies a directory tree into a new directory and says what it copied.
//
//   copy_tree SOURCE TARGET
//
// TARGET must not exist (missing directories above it are created), and
// nothing is ever overwritten. Symbolic links are copied as links, with
// their text exactly as it stands, and never followed. Files and directories keep
// their permission bits (never set-user-ID or set-group-ID) and their
// modification times to the nanosecond; anything else (a FIFO, a socket, a
// device) is reported as skipped. When a step fails, the copy stops with the
// library's message, and what was copied so far stays in place.

#include "filesystem/filesystem.hpp"

#include <cstdint>
#include <iostream>

namespace fs = ketra::filesystem;

namespace {

struct summary {
    unsigned files = 0;
    unsigned directories = 0;
    unsigned links = 0;
    unsigned skipped = 0;
    std::uintmax_t bytes = 0;
};

const char* plural(unsigned n, const char* one, const char* many) {
    return n == 1 ? one : many;
}

void print(const summary& done, const fs::path& target) {
    std::cout << "copied " << done.files << plural(done.files, " file (", " files (") << done.bytes
              << (done.bytes == 1 ? " byte), " : " bytes), ") << done.directories
              << plural(done.directories, " directory", " directories") << " and " << done.links
              << plural(done.links, " symbolic link", " symbolic links") << " into \"" << target
              << '"';
    if (done.skipped != 0)
        std::cout << "; skipped " << done.skipped << plural(done.skipped, " entry", " entries");
    std::cout << '\n';
}

// Gives target the permission bits and the modification time that st
// describes. The set-user-ID and set-group-ID bits are left out: the copy
// belongs to whoever runs the program.
void keep_mode_and_time(const fs::path& target, const fs::file_status& st) {
    fs::permissions(target, st.permissions() & 01777);
    fs::last_write_time_ns(target, st.last_write_time_ns());
}

// Copies the entries of the directory `from` into the existing, empty
// directory `to`, depth first.
void copy_entries(const fs::path& from, const fs::path& to, summary& done) {
    for (const fs::path& entry : fs::directory_iterator(from)) {
        // Entry names come from the system and may be anything the system
        // allows ("notes 2026.txt"): append them unchecked.
        const fs::path target = to / fs::path(entry.leaf(), fs::no_check);
        // The entry itself, a link not followed: one status call.
        const fs::file_status st = fs::symlink_status(entry);
        switch (st.type()) {
        case fs::file_type::symlink:
            // The text byte for byte: as a path it would be parsed, and
            // "dir/" (only ever a directory) would become "dir".
            fs::create_symlink_text(fs::read_symlink_text(entry), target);
            ++done.links;
            break;
        case fs::file_type::directory:
            if (!fs::create_directory(target)) // someone else made it meanwhile
                throw fs::filesystem_error("copy_tree", target, "already exists", fs::entry_exists);
            ++done.directories;
            copy_entries(entry, target, done);
            keep_mode_and_time(target, st); // after its entries, which change its time
            break;
        case fs::file_type::regular:
            fs::copy_file(entry, target); // creates target exclusively
            keep_mode_and_time(target, st);
            ++done.files;
            done.bytes += static_cast<std::uintmax_t>(st.size());
            break;
        case fs::file_type::not_found: // removed meanwhile
            break;
        default:
            std::cout << "skipped \"" << entry << "\": not a file, directory or link\n";
            ++done.skipped;
            break;
        }
    }
}

// Whether `inner` names `outer` or something below it, judged by the
// spelling of the two complete, normalized paths (a symbolic link on the
// way can hide that two spellings name one directory).
bool lies_within(const fs::path& inner, const fs::path& outer) {
    fs::path a = fs::system_complete(inner);
    fs::path b = fs::system_complete(outer);
    a.normalize();
    b.normalize();
    auto ia = a.begin();
    for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia)
        if (ia == a.end() || *ia != *ib)
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: copy_tree SOURCE TARGET\n";
        return 2;
    }
    const fs::path source(argv[1], fs::native);
    const fs::path target(argv[2], fs::native);

    summary done;
    try {
        if (!fs::is_directory(source)) { // throws when source is missing
            std::cerr << "copy_tree: \"" << source << "\" is not a directory\n";
            return 1;
        }
        // exists() alone misses a dangling link; refuse that too.
        if (fs::exists(target) || fs::symbolic_link_exists(target)) {
            std::cerr << "copy_tree: \"" << target << "\" already exists; nothing copied\n";
            return 1;
        }
        if (lies_within(target, source)) {
            std::cerr << "copy_tree: cannot copy \"" << source << "\" into itself (\"" << target
                      << "\")\n";
            return 1;
        }
        fs::create_directories(target);
        copy_entries(source, target, done);
    } catch (const fs::filesystem_error& e) {
        std::cerr << "copy_tree: " << e.what() << '\n';
        if (done.files + done.directories != 0) {
            std::cout << "stopped; so far ";
            print(done, target);
        }
        return 1;
    }
    print(done, target);
    return 0;
}
