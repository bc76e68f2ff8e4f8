// filesystem_error and error: classification of error numbers, the message
// texts, and the internal reporting of failures into an error.
//
// Contract: nothing here throws while a failure is being recorded. Every
// failure, thrown or held, is classified by one table and its record (who,
// paths, message) is built by one builder; when that record cannot be built
// (memory exhausted), the failure keeps its error number and classification
// and answers empty texts.

#include "filesystem/exception.hpp"
#include "detail.hpp"

#include "report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace ketra {
namespace filesystem {

struct filesystem_error::m_imp {
    std::string m_who;
    path m_path1;
    path m_path2;
    std::string m_what;
};

namespace {

// What the accessors answer for a failure without a record, and for none.
const path empty_path;
const std::string empty_string;

struct errno_mapping {
    int sys_err;
    error_code code;
};

const errno_mapping error_table[] = {
    {EACCES, access_denied},
    {EROFS, read_only_volume},
    {EIO, io_failure},
    {ENAMETOOLONG, name_too_long},
    {ENOENT, no_such_entry},
    {ENOTDIR, not_a_directory},
    {EAGAIN, resource_busy},
    {EBUSY, resource_busy},
    {ETXTBSY, resource_busy},
    {EEXIST, entry_exists},
    {ENOTEMPTY, directory_not_empty},
    {EISDIR, is_a_directory},
    {ENOSPC, no_space_left},
    {ENOMEM, no_memory},
    {EMFILE, too_many_open_files},
};
static_assert(sizeof(error_table) / sizeof(error_table[0]) == 15, "15 mapped error numbers");

error_code lookup_error(int sys_err) noexcept {
    for (const errno_mapping& m : error_table)
        if (m.sys_err == sys_err)
            return m.code;
    return unmapped_system_failure;
}

// The system's description of an error number, in buf or in the system's
// own storage. strerror_r gives the same text as strerror without its
// shared buffer, so threads may fail at once; nothing is allocated.
std::string_view system_message(int sys_err, char (&buf)[256]) noexcept {
    buf[0] = '\0';
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(sys_err, buf, sizeof buf);
#else
    if (strerror_r(sys_err, buf, sizeof buf) != 0)
        std::snprintf(buf, sizeof buf, "Unknown error %d", sys_err);
    return buf;
#endif
}

// The message: the who string, then the paths given, each in quotation
// marks, then the description, each part after ": ", the paths after ", ":
//     who: description
//     who: "path1": description
//     who: "path1", "path2": description
// On POSIX a path's native form is its stored text itself.
std::string compose(std::string_view who, const path* path1, const path* path2,
                    std::string_view description) {
    const std::size_t quoted1 = path1 ? path1->string().size() + 4 : 0; // "p1": or "p1",
    const std::size_t quoted2 = path2 ? path2->string().size() + 3 : 0; // ' "p2"'
    std::string text;
    text.reserve(who.size() + 2 + quoted1 + quoted2 + description.size());
    text += who;
    text += ": ";
    if (path1) {
        text += '"';
        text += path1->string();
        text += '"';
        if (path2) {
            text += ", \"";
            text += path2->string();
            text += '"';
        }
        text += ": ";
    }
    text += description;
    return text;
}

// The record of one failure, or none when it cannot be built (memory
// exhaustion): recording a failure never throws. The one builder of every
// record, thrown or held.
template <class Record>
std::shared_ptr<Record> make_record(std::string_view who, const path* path1, const path* path2,
                                    std::string_view description) noexcept {
    try {
        std::shared_ptr<Record> record = std::make_shared<Record>();
        record->m_who = who;
        record->m_what = compose(who, path1, path2, description);
        if (path1)
            record->m_path1 = *path1;
        if (path2)
            record->m_path2 = *path2;
        return record;
    } catch (...) {
        return nullptr;
    }
}

// The record of a failed system call: the description is the system's.
template <class Record>
std::shared_ptr<Record> make_system_record(std::string_view who, const path* path1,
                                           const path* path2, int sys_err) noexcept {
    char buf[256];
    return make_record<Record>(who, path1, path2, system_message(sys_err, buf));
}

// What the accessors of both classes answer for a record, or for none.
template <class Ptr> const std::string& who_of(const Ptr& record) noexcept {
    return record ? record->m_who : empty_string;
}
template <class Ptr> const path& path1_of(const Ptr& record) noexcept {
    return record ? record->m_path1 : empty_path;
}
template <class Ptr> const path& path2_of(const Ptr& record) noexcept {
    return record ? record->m_path2 : empty_path;
}
template <class Ptr> const char* what_of(const Ptr& record) noexcept {
    return record ? record->m_what.c_str() : empty_string.c_str();
}

} // namespace

filesystem_error::filesystem_error(const std::string& who, const std::string& message)
    : m_imp_ptr(make_record<m_imp>(who, nullptr, nullptr, message)), m_system_code(0),
      m_category(library_detected_failure) {}

filesystem_error::filesystem_error(const std::string& who, const path& path1,
                                   const std::string& message, error_code ec)
    : m_imp_ptr(make_record<m_imp>(who, &path1, nullptr, message)), m_system_code(0),
      m_category(ec) {}

filesystem_error::filesystem_error(const std::string& who, const path& path1, int sys_err)
    : m_imp_ptr(make_system_record<m_imp>(who, &path1, nullptr, sys_err)), m_system_code(sys_err),
      m_category(lookup_error(sys_err)) {}

filesystem_error::filesystem_error(const std::string& who, const path& path1, const path& path2,
                                   int sys_err)
    : m_imp_ptr(make_system_record<m_imp>(who, &path1, &path2, sys_err)), m_system_code(sys_err),
      m_category(lookup_error(sys_err)) {}

filesystem_error::filesystem_error(const error& err)
    : m_imp_ptr(err.m_imp_ptr), m_system_code(err.m_system_code), m_category(err.m_category) {}

filesystem_error::~filesystem_error() noexcept = default;

const std::string& filesystem_error::who() const {
    return who_of(m_imp_ptr);
}

const path& filesystem_error::path1() const {
    return path1_of(m_imp_ptr);
}

const path& filesystem_error::path2() const {
    return path2_of(m_imp_ptr);
}

const char* filesystem_error::what() const noexcept {
    return what_of(m_imp_ptr);
}

error::error(const filesystem_error& e) noexcept
    : m_imp_ptr(e.m_imp_ptr), m_system_code(e.m_system_code), m_category(e.m_category) {}

const std::string& error::who() const {
    return who_of(m_imp_ptr);
}

const path& error::path1() const {
    return path1_of(m_imp_ptr);
}

const path& error::path2() const {
    return path2_of(m_imp_ptr);
}

const char* error::what() const noexcept {
    return what_of(m_imp_ptr);
}

void error::raise() const {
    throw filesystem_error(*this);
}

namespace sys {

// The one writer of an error's members for the reporting functions below.
// Each builds the new record before the old one is released, so a path or
// message taken from err itself may be reported into it.
struct report_access {
    using record = error::record;

    static void hold(error& err, std::shared_ptr<record> rec, int sys_err, error_code ec) noexcept {
        err.m_imp_ptr = std::move(rec);
        err.m_system_code = sys_err;
        err.m_category = ec;
    }
};

void fail(error& err, const char* who, const path& p1, const char* message,
          error_code ec) noexcept {
    report_access::hold(err, make_record<report_access::record>(who, &p1, nullptr, message), 0, ec);
}

void fail(error& err, const char* who, const char* message) noexcept {
    report_access::hold(err, make_record<report_access::record>(who, nullptr, nullptr, message), 0,
                        library_detected_failure);
}

void fail_classified(error& err, const char* who, const path& p1, int sys_err,
                     error_code ec) noexcept {
    report_access::hold(err, make_system_record<report_access::record>(who, &p1, nullptr, sys_err),
                        sys_err, ec);
}

void fail_classified(error& err, const char* who, const path& p1, const path& p2, int sys_err,
                     error_code ec) noexcept {
    report_access::hold(err, make_system_record<report_access::record>(who, &p1, &p2, sys_err),
                        sys_err, ec);
}

void fail(error& err, const char* who, const path& p1, int sys_err) noexcept {
    fail_classified(err, who, p1, sys_err, lookup_error(sys_err));
}

void fail(error& err, const char* who, const path& p1, const path& p2, int sys_err) noexcept {
    fail_classified(err, who, p1, p2, sys_err, lookup_error(sys_err));
}

void no_memory(error& err) noexcept {
    report_access::hold(err, nullptr, ENOMEM, ketra::filesystem::no_memory);
}

} // namespace sys

namespace detail {

int system_error_code() {
    return errno;
}

} // namespace detail

} // namespace filesystem
} // namespace ketra
