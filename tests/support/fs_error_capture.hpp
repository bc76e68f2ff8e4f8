// Catching the library's exception in tests, and comparing a failure held
// in an error with the one thrown.
#ifndef KETRA_FS_TEST_FS_ERROR_CAPTURE_HPP
#define KETRA_FS_TEST_FS_ERROR_CAPTURE_HPP

#include "filesystem/exception.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace test_support {

// What what() says for a failure on path1 (and path2, when not empty), by
// the library's message rules written out here on their own: the who
// string, the paths in quotation marks, then the description. The one oracle
// of messages for every test.
inline std::string expected_what(const std::string& who, const std::string& path1,
                                 const std::string& path2, const std::string& description) {
    std::string what = who + ": \"" + path1;
    if (!path2.empty())
        what += "\", \"" + path2;
    return what + "\": " + description;
}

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

// THE way to compare an error with an exception: checks that err holds a
// failure answering as e does, field by field (who, both paths, error
// number, classification, message), so a mismatch names the field.
inline void expect_same_failure(const ketra::filesystem::error& err,
                                const ketra::filesystem::filesystem_error& e) {
    EXPECT_TRUE(static_cast<bool>(err)) << "the error holds no failure";
    EXPECT_EQ(err.who(), e.who());
    EXPECT_EQ(err.path1().string(), e.path1().string());
    EXPECT_EQ(err.path2().string(), e.path2().string());
    EXPECT_EQ(err.system_code(), e.system_code());
    EXPECT_EQ(err.category_code(), e.category_code());
    EXPECT_STREQ(err.what(), e.what());
}

} // namespace test_support

#endif // KETRA_FS_TEST_FS_ERROR_CAPTURE_HPP
