// Shows how the library stores each path given on the command line, or why
// it refuses it.

#include "filesystem/filesystem.hpp"

#include <iostream>

namespace fs = ketra::filesystem;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " PATH...\n";
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        try {
            const fs::path p(argv[i]);
            std::cout << '"' << argv[i] << "\" -> \"" << p << "\"\n";
        } catch (const fs::filesystem_error& e) {
            std::cout << '"' << argv[i] << "\" refused: " << e.what() << '\n';
        }
    }
    return 0;
}
