// filesystem_error: classification of error numbers and the message texts.
//
// Contract: a constructor never throws. It classifies the error number by
// one table, and builds the record (who, paths, message) in one place; when
// that record cannot be built (memory exhausted), the exception keeps its
// error number and classification and answers empty texts.

#include "filesystem/exception.hpp"
#include "detail.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace ketra {
namespace filesystem {

struct filesystem_error::m_imp {
    std::string m_who;
    path m_path1;
    path m_path2;
    std::string m_what;
};

namespace {

// What the accessors return for an exception without a record.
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

error_code lookup_error(int sys_err) {
    for (const errno_mapping& m : error_table)
        if (m.sys_err == sys_err)
            return m.code;
    return unmapped_system_failure;
}

// The system's description of an error number. strerror_r gives the same
// text as strerror without its shared buffer, so threads may fail at once.
std::string system_message(int sys_err) {
    char buf[256];
    buf[0] = '\0';
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = strerror_r(sys_err, buf, sizeof buf);
    return std::string(text);
#else
    if (strerror_r(sys_err, buf, sizeof buf) != 0)
        return std::string("Unknown error ") + std::to_string(sys_err);
    return std::string(buf);
#endif
}

// The message: the who string, then the paths given, each in quotation
// marks, then the description, each part after ": ", the paths after ", ":
//     who: description
//     who: "path1": description
//     who: "path1", "path2": description
// On POSIX a path's native form is its stored text itself.
std::string compose(const std::string& who, const path* path1, const path* path2,
                    const std::string& description) {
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

// The record of one exception, or none when it cannot be built (memory
// exhaustion): a constructor never throws. The description is message, or
// the system's description of sys_err when message is null.
template <class Record>
std::shared_ptr<Record> make_record(const std::string& who, const path* path1, const path* path2,
                                    const std::string* message, int sys_err) noexcept {
    try {
        std::shared_ptr<Record> record = std::make_shared<Record>();
        record->m_who = who;
        record->m_what = compose(who, path1, path2, message ? *message : system_message(sys_err));
        if (path1)
            record->m_path1 = *path1;
        if (path2)
            record->m_path2 = *path2;
        return record;
    } catch (...) {
        return nullptr;
    }
}

} // namespace

filesystem_error::filesystem_error(const std::string& who, const std::string& message)
    : m_imp_ptr(make_record<m_imp>(who, nullptr, nullptr, &message, 0)), m_system_code(0),
      m_category(library_detected_failure) {}

filesystem_error::filesystem_error(const std::string& who, const path& path1,
                                   const std::string& message, error_code ec)
    : m_imp_ptr(make_record<m_imp>(who, &path1, nullptr, &message, 0)), m_system_code(0),
      m_category(ec) {}

filesystem_error::filesystem_error(const std::string& who, const path& path1, int sys_err)
    : m_imp_ptr(make_record<m_imp>(who, &path1, nullptr, nullptr, sys_err)), m_system_code(sys_err),
      m_category(lookup_error(sys_err)) {}

filesystem_error::filesystem_error(const std::string& who, const path& path1, const path& path2,
                                   int sys_err)
    : m_imp_ptr(make_record<m_imp>(who, &path1, &path2, nullptr, sys_err)), m_system_code(sys_err),
      m_category(lookup_error(sys_err)) {}

filesystem_error::~filesystem_error() noexcept = default;

const std::string& filesystem_error::who() const {
    return m_imp_ptr ? m_imp_ptr->m_who : empty_string;
}

const path& filesystem_error::path1() const {
    return m_imp_ptr ? m_imp_ptr->m_path1 : empty_path;
}

const path& filesystem_error::path2() const {
    return m_imp_ptr ? m_imp_ptr->m_path2 : empty_path;
}

const char* filesystem_error::what() const noexcept {
    return m_imp_ptr ? m_imp_ptr->m_what.c_str() : empty_string.c_str();
}

namespace detail {

int system_error_code() {
    return errno;
}

} // namespace detail

} // namespace filesystem
} // namespace ketra
