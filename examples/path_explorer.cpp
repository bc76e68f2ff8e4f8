// Shows what the path class makes of each argument: the stored text or the
// reason it is refused, the decomposition, the elements, the normalized form,
// and which of the seven name checkers accept each name.
//
//   path_explorer [--check CHECKER] PATH...
//
// --check replaces the process-wide default check before any path is built;
// without it the default is portable_name.

#include "filesystem/filesystem.hpp"

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;

namespace {

struct checker {
    const char* name;
    fs::name_check_fn check;
};

const checker checkers[] = {
    {"native", fs::native},
    {"no_check", fs::no_check},
    {"portable_posix_name", fs::portable_posix_name},
    {"windows_name", fs::windows_name},
    {"portable_name", fs::portable_name},
    {"portable_file_name", fs::portable_file_name},
    {"portable_directory_name", fs::portable_directory_name},
};

const checker* find_checker(const char* name) {
    for (const checker& c : checkers)
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

const char* checker_name(fs::name_check_fn fn) {
    for (const checker& c : checkers)
        if (c.check == fn)
            return c.name;
    return "(a program's own checker)";
}

// A checker is a plain function: this one accepts every name and remembers it.
std::vector<std::string> recorded_names;
bool record_name(const std::string& name) {
    recorded_names.push_back(name);
    return true;
}

std::string quoted(const std::string& text) {
    return '"' + text + '"';
}

void field(const char* label, const std::string& value) {
    std::cout << "  " << label << std::string(14 - std::strlen(label), ' ') << value << '\n';
}

void explore(const char* arg) {
    std::cout << quoted(arg) << '\n';
    fs::path p;
    try {
        p = fs::path(arg); // under the default check
        field("stored", quoted(p.string()));
    } catch (const fs::filesystem_error& e) {
        field("refused", e.what());
        // Show the rest as the grammar stores the text when no name is refused.
        p = fs::path(arg, fs::no_check);
        field("no_check", quoted(p.string()));
    }

    field("root", quoted(p.root_directory()) + (p.is_complete() ? " (complete)" : " (relative)"));
    field("relative", quoted(p.relative_path().string()));
    field("branch", quoted(p.branch_path().string()));
    field("leaf", quoted(p.leaf()) + ", basename " + quoted(fs::basename(p)) + ", extension " +
                      quoted(fs::extension(p)));

    std::string elements;
    for (const std::string& element : p)
        elements += (elements.empty() ? "" : " ") + quoted(element);
    field("elements", elements.empty() ? "(none)" : elements);

    fs::path normalized = p;
    normalized.normalize(); // by spelling alone; the disk is not consulted
    field("normalized", quoted(normalized.string()));

    // The names exactly as the append grammar hands them to a checker (the
    // root, separators, "." and ".." never reach one), gathered by a checker
    // of our own, then put to each of the seven.
    recorded_names.clear();
    fs::path(arg, record_name);
    bool first = true;
    for (const std::string& name : recorded_names) {
        std::string accepted;
        for (const checker& c : checkers)
            if (c.check(name))
                accepted += std::string(accepted.empty() ? "" : " ") + c.name;
        field(first ? "names" : "", quoted(name) + ": " + accepted);
        first = false;
    }
}

} // namespace

int main(int argc, char** argv) {
    int first_path = 1;
    if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
        if (argc < 3) {
            std::cerr << "path_explorer: --check needs a checker name\n";
            return 2;
        }
        const checker* c = find_checker(argv[2]);
        if (c == nullptr) {
            std::cerr << "path_explorer: unknown checker \"" << argv[2] << "\"\n";
            return 2;
        }
        // Only allowed before the default check is first used; nothing in
        // this program has built a path yet.
        fs::path::default_name_check(c->check);
        first_path = 3;
    }
    if (first_path >= argc) {
        std::cerr << "usage: path_explorer [--check CHECKER] PATH...\n";
        return 2;
    }
    std::cout << "default check: " << checker_name(fs::path::default_name_check()) << '\n';
    for (int i = first_path; i < argc; ++i)
        explore(argv[i]);
    return 0;
}
