// Reporting a failure into an error: the non-throwing operations' one way
// to say what failed. Each function makes err hold exactly what the
// filesystem_error constructor of the same form would hold (who, paths,
// error number, classification, message), built by the one record builder
// of the exception unit. None of them throws: when the record cannot be
// allocated, err holds the failure (its number and classification) without
// its texts. Internal to the library: nothing in it is exported.
#ifndef KETRA_FILESYSTEM_SRC_REPORT_HPP
#define KETRA_FILESYSTEM_SRC_REPORT_HPP

#include "detail.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"

namespace ketra {
namespace filesystem {
namespace sys {

// A failed system call on p1 (or on p1 and p2): system_code() sys_err,
// category_code() its classification by the error-number table.
void fail(error& err, const char* who, const path& p1, int sys_err) noexcept;
void fail(error& err, const char* who, const path& p1, const path& p2, int sys_err) noexcept;

// A failure the library found itself about p1, classified as ec;
// system_code() 0, what() 'who: "p1": message'.
void fail(error& err, const char* who, const path& p1, const char* message, error_code ec) noexcept;

// A failure the library found itself, naming no path: system_code() 0,
// category_code() library_detected_failure, what() "who: message".
void fail(error& err, const char* who, const char* message) noexcept;

// A failed or refused call whose error number is classified as ec instead of
// by the table (EXDEV for a name leading outside a confined directory is
// outside_directory); what() is as for fail with sys_err.
void fail_classified(error& err, const char* who, const path& p1, int sys_err,
                     error_code ec) noexcept;
void fail_classified(error& err, const char* who, const path& p1, const path& p2, int sys_err,
                     error_code ec) noexcept;

// The call that failed just before: its errno is taken at once, before
// anything can change it, then reported as fail does.
inline void fail_errno(error& err, const char* who, const path& p1) noexcept {
    const int sys_err = detail::system_error_code();
    fail(err, who, p1, sys_err);
}
inline void fail_errno(error& err, const char* who, const path& p1, const path& p2) noexcept {
    const int sys_err = detail::system_error_code();
    fail(err, who, p1, p2, sys_err);
}

// An allocation that failed outside the building of a report: err holds
// ENOMEM, classified no_memory, without texts.
void no_memory(error& err) noexcept;

} // namespace sys
} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_SRC_REPORT_HPP
