#include "filesystem/filesystem.hpp"

#include <iostream>

// The language standard the build asked for is the one in force.
#ifdef KETRA_FS_EXPECT_CPLUSPLUS
static_assert(__cplusplus == KETRA_FS_EXPECT_CPLUSPLUS, "the language standard was changed");
#endif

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
