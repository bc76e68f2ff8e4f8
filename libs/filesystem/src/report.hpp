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

#include <cerrno>
#include <new>
#include <type_traits>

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

// Throws what err holds (precondition: a failure), as the throwing form of
// an operation reports it: an allocation that failed (ENOMEM, no_memory,
// without texts: what no_memory() holds) as std::bad_alloc, as the throwing
// forms have always let it out; any other failure as its filesystem_error.
[[noreturn]] inline void raise(const error& err) {
    if (err.category_code() == ketra::filesystem::no_memory && err.system_code() == ENOMEM &&
        err.who().empty())
        throw std::bad_alloc();
    err.raise();
}

// The throwing form of an operation written in its non-throwing form: calls
// op(err) and raises what err then holds, else returns op's result (a
// reference as a reference). Each throwing operation is this one line:
//     bool is_directory(const path& ph) {
//         return raising([&](error& err) { return is_directory(ph, err); });
//     }
template <class Op> decltype(auto) raising(Op&& op) {
    error err;
    if constexpr (std::is_void_v<decltype(op(err))>) {
        op(err);
        if (err)
            raise(err);
    } else {
        decltype(auto) result = op(err);
        if (err)
            raise(err);
        return result;
    }
}

} // namespace sys
} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_SRC_REPORT_HPP
