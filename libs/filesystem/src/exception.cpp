// filesystem_error: classification of error numbers and the message texts.

#include "filesystem/exception.hpp"

#include <cerrno>
#include <cstring>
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

std::string other_error_prep(const std::string& who, const std::string& message) {
    std::string text;
    text.reserve(who.size() + 2 + message.size());
    text += who;
    text += ": ";
    text += message;
    return text;
}

std::string other_error_prep(const std::string& who, const path& path1,
                             const std::string& message) {
    const std::string p1 = path1.native_file_string();
    std::string text;
    text.reserve(who.size() + p1.size() + message.size() + 6);
    text += who;
    text += ": \"";
    text += p1;
    text += "\": ";
    text += message;
    return text;
}

std::string system_error_prep(const std::string& who, const path& path1, int sys_err) {
    return other_error_prep(who, path1, system_message(sys_err));
}

std::string system_error_prep(const std::string& who, const path& path1, const path& path2,
                              int sys_err) {
    const std::string p1 = path1.native_file_string();
    const std::string p2 = path2.native_file_string();
    const std::string description = system_message(sys_err);
    std::string text;
    text.reserve(who.size() + p1.size() + p2.size() + description.size() + 10);
    text += who;
    text += ": \"";
    text += p1;
    text += "\", \"";
    text += p2;
    text += "\": ";
    text += description;
    return text;
}

} // namespace

// Each constructor builds its record inside a catch-all block: a failure
// (memory exhaustion) leaves an exception without a record, never a throw.

filesystem_error::filesystem_error(const std::string& who, const std::string& message)
    : m_system_code(0), m_category(library_detected_failure) {
    try {
        m_imp_ptr = std::make_shared<m_imp>();
        m_imp_ptr->m_who = who;
        m_imp_ptr->m_what = other_error_prep(who, message);
    } catch (...) {
        m_imp_ptr.reset();
    }
}

filesystem_error::filesystem_error(const std::string& who, const path& path1,
                                   const std::string& message, error_code ec)
    : m_system_code(0), m_category(ec) {
    try {
        m_imp_ptr = std::make_shared<m_imp>();
        m_imp_ptr->m_who = who;
        m_imp_ptr->m_what = other_error_prep(who, path1, message);
        m_imp_ptr->m_path1 = path1;
    } catch (...) {
        m_imp_ptr.reset();
    }
}

filesystem_error::filesystem_error(const std::string& who, const path& path1, int sys_err)
    : m_system_code(sys_err), m_category(lookup_error(sys_err)) {
    try {
        m_imp_ptr = std::make_shared<m_imp>();
        m_imp_ptr->m_who = who;
        m_imp_ptr->m_what = system_error_prep(who, path1, sys_err);
        m_imp_ptr->m_path1 = path1;
    } catch (...) {
        m_imp_ptr.reset();
    }
}

filesystem_error::filesystem_error(const std::string& who, const path& path1, const path& path2,
                                   int sys_err)
    : m_system_code(sys_err), m_category(lookup_error(sys_err)) {
    try {
        m_imp_ptr = std::make_shared<m_imp>();
        m_imp_ptr->m_who = who;
        m_imp_ptr->m_what = system_error_prep(who, path1, path2, sys_err);
        m_imp_ptr->m_path1 = path1;
        m_imp_ptr->m_path2 = path2;
    } catch (...) {
        m_imp_ptr.reset();
    }
}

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
