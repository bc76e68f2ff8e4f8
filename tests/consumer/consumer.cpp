#include "filesystem/filesystem.hpp"

#include <sys/types.h>

#include <ctime>
#include <iostream>

// The package hands its users the library's 64-bit time_t and file offsets,
// also on 32-bit hosts, where the defaults are 32 bits wide.
static_assert(sizeof(std::time_t) == 8, "the package's compile definitions give a 64-bit time_t");
static_assert(sizeof(off_t) == 8, "the package's compile definitions give 64-bit file offsets");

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
