// Catching the library's exception in tests.
#ifndef KETRA_FS_TEST_FS_ERROR_CAPTURE_HPP
#define KETRA_FS_TEST_FS_ERROR_CAPTURE_HPP

#include "filesystem/exception.hpp"

#include <optional>

namespace test_support {

// Runs fn and returns the filesystem_error it throws, or nothing when it
// returns normally.
template <class F> std::optional<ketra::filesystem::filesystem_error> caught_error(F&& fn) {
    try {
        fn();
    } catch (const ketra::filesystem::filesystem_error& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace test_support

#endif // KETRA_FS_TEST_FS_ERROR_CAPTURE_HPP
