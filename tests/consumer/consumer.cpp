#include "filesystem/filesystem.hpp"

#include <iostream>

int main() {
    namespace fs = ketra::filesystem;
    const fs::path p("dir/file.txt");
    try {
        fs::path bad("a b");
        return 1;
    } catch (const fs::filesystem_error& e) {
        std::cout << e.what() << '\n';
    }
    std::cout << p.leaf() << ' ' << fs::exists(fs::path("/")) << '\n';
    return p.leaf() == "file.txt" ? 0 : 1;
}
