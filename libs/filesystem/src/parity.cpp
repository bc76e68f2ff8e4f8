// Resolving paths (canonical, weakly_canonical, relative, proximate and the
// purely lexical relative path), the size and free space of a file system,
// resizing a file, copying a symbolic link's text and changing the working
// directory.
//
// Contract: each operation is written once, in its noexcept form, which
// reports in an error exactly what the throwing form throws (who, the paths
// given, the errno of the failing call, read before anything can allocate);
// exhausted memory is reported as ENOMEM, never thrown. Every path reaches
// the system through sys::with_name.

#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/path.hpp"
#include "report.hpp"
#include "system.hpp"
#include "who.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace ketra {
namespace filesystem {

namespace {

namespace who = sys::who;

// The throwing form of an operation whose noexcept form is op: what it
// reports is raised.
template <class Op> auto raising(Op op) -> decltype(op(std::declval<error&>())) {
    error err;
    auto result = op(err);
    if (err)
        err.raise();
    return result;
}

template <class Op> void raising_void(Op op) {
    error err;
    op(err);
    if (err)
        err.raise();
}

struct free_deleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

// The system's resolution of ph into out. Returns 0, or the error number
// of the failure.
int resolve(const path& ph, path& out) {
    char* const got = sys::with_name(ph, static_cast<char*>(nullptr),
                                     [](const char* name) { return ::realpath(name, nullptr); });
    if (got == nullptr)
        return errno;
    const std::unique_ptr<char, free_deleter> owned(got);
    out = path(got, native);
    return 0;
}

// The elements of a stored path text: "/" for the root of an absolute
// path, then each name.
std::vector<std::string> elements(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    if (!text.empty() && text[0] == '/') {
        out.emplace_back("/");
        i = 1;
    }
    while (i < text.size()) {
        const std::size_t slash = text.find('/', i);
        const std::size_t end = slash == std::string::npos ? text.size() : slash;
        if (end > i)
            out.emplace_back(text, i, end - i);
        i = end + 1;
    }
    return out;
}

// The text of the path leading from base to ph by spelling, or "" for none.
std::string relative_text(const path& ph, const path& base) {
    if (ph.is_complete() != base.is_complete())
        return std::string();
    const std::vector<std::string> a = elements(ph.string());
    const std::vector<std::string> b = elements(base.string());
    std::size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common])
        ++common;
    if (common == a.size() && common == b.size())
        return ".";
    long ups = 0;
    for (std::size_t i = common; i < b.size(); ++i) {
        if (b[i] == "..")
            --ups;
        else if (b[i] != ".")
            ++ups;
    }
    if (ups < 0)
        return std::string();
    if (ups == 0 && common == a.size())
        return ".";
    std::string text;
    for (long i = 0; i < ups; ++i)
        text += i == 0 ? ".." : "/..";
    for (std::size_t i = common; i < a.size(); ++i) {
        if (!text.empty())
            text += '/';
        text += a[i];
    }
    return text;
}

// weakly_canonical's work: 0, or the error number of the failing step.
int weakly_resolve(const path& ph, path& out) {
    if (ph.empty()) {
        out = path();
        return 0;
    }
    const std::string& text = ph.string();
    // The longest leading part first: the whole path, then one element
    // fewer each time. The root "/" keeps its separator.
    std::size_t cut = text.size();
    for (;;) {
        const std::string head = text.substr(0, cut);
        path resolved;
        const int err = resolve(path(head, native), resolved);
        if (err == 0) {
            if (cut < text.size()) {
                const std::size_t tail_begin = text[cut] == '/' ? cut + 1 : cut;
                resolved /= path(text.substr(tail_begin), native);
                resolved.normalize();
            }
            out = std::move(resolved);
            return 0;
        }
        if (!sys::means_not_found(err))
            return err;
        // The next shorter leading part ends before the last separator of
        // this one; for an absolute path the shortest is "/".
        const std::size_t slash = head.rfind('/');
        if (slash == std::string::npos)
            break; // a relative path none of whose leading parts exists
        cut = slash == 0 ? 1 : slash;
        if (cut == head.size())
            break;
    }
    out = ph;
    out.normalize();
    return 0;
}

// The answer of step (resolve or weakly_resolve) for ph, or its failure
// reported in err with who.
path resolved_by(int (*step)(const path&, path&), const char* who, const path& ph,
                 error& err) noexcept {
    try {
        path out;
        if (const int e = step(ph, out)) {
            sys::fail(err, who, ph, e);
            return path();
        }
        err.clear();
        return out;
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
        return path();
    }
}

// The working directory into out: 0, or the error number of the failure.
int working_directory(path& out) noexcept {
    error err;
    out = current_path(err);
    return err ? err.system_code() : 0;
}

// relative's work with base given (base_given) or the working directory.
path relative_for(const char* who, const path& ph, const path* base, error& err) noexcept {
    try {
        path wd;
        if (base == nullptr) {
            if (const int e = working_directory(wd)) {
                sys::fail(err, who, ph, e);
                return path();
            }
            base = &wd;
        }
        path a;
        path b;
        int e = weakly_resolve(ph, a);
        if (e == 0)
            e = weakly_resolve(*base, b);
        if (e != 0) {
            if (base == &wd)
                sys::fail(err, who, ph, e);
            else
                sys::fail(err, who, ph, *base, e);
            return path();
        }
        err.clear();
        return path(relative_text(a, b), native);
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
        return path();
    }
}

path proximate_for(const path& ph, const path* base, error& err) noexcept {
    path r = relative_for(who::proximate, ph, base, err);
    if (err || !r.empty())
        return r;
    try {
        return ph;
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
        return path();
    }
}

} // namespace

// ==== resolving paths ==========================================================

path canonical(const path& ph, error& err) noexcept {
    return resolved_by(resolve, who::canonical, ph, err);
}

path canonical(const path& ph) {
    return raising([&](error& err) { return canonical(ph, err); });
}

path weakly_canonical(const path& ph, error& err) noexcept {
    return resolved_by(weakly_resolve, who::weakly_canonical, ph, err);
}

path weakly_canonical(const path& ph) {
    return raising([&](error& err) { return weakly_canonical(ph, err); });
}

path lexically_relative(const path& ph, const path& base, error& err) noexcept {
    try {
        path out(relative_text(ph, base), native);
        err.clear();
        return out;
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
        return path();
    }
}

path lexically_relative(const path& ph, const path& base) {
    return path(relative_text(ph, base), native);
}

path relative(const path& ph, const path& base, error& err) noexcept {
    return relative_for(who::relative, ph, &base, err);
}

path relative(const path& ph, error& err) noexcept {
    return relative_for(who::relative, ph, nullptr, err);
}

path relative(const path& ph, const path& base) {
    return raising([&](error& err) { return relative(ph, base, err); });
}

path relative(const path& ph) {
    return raising([&](error& err) { return relative(ph, err); });
}

path proximate(const path& ph, const path& base, error& err) noexcept {
    return proximate_for(ph, &base, err);
}

path proximate(const path& ph, error& err) noexcept {
    return proximate_for(ph, nullptr, err);
}

path proximate(const path& ph, const path& base) {
    return raising([&](error& err) { return proximate(ph, base, err); });
}

path proximate(const path& ph) {
    return raising([&](error& err) { return proximate(ph, err); });
}

// ==== space, size, link copies, working directory ================================

space_info space(const path& ph, error& err) noexcept {
    struct statvfs vfs;
    if (sys::with_name(ph, -1, [&](const char* name) { return ::statvfs(name, &vfs); }) != 0) {
        sys::fail_errno(err, who::space, ph);
        return space_info{};
    }
    err.clear();
    const std::uintmax_t unit = vfs.f_frsize;
    return space_info{vfs.f_blocks * unit, vfs.f_bfree * unit, vfs.f_bavail * unit};
}

space_info space(const path& ph) {
    return raising([&](error& err) { return space(ph, err); });
}

void resize_file(const path& ph, std::uintmax_t size, error& err) noexcept {
    // truncate itself refuses a directory (EISDIR) and any other kind of
    // entry but a regular file (EINVAL), so no test can go stale before it.
    if (size > static_cast<std::uintmax_t>(std::numeric_limits<off_t>::max())) {
        sys::fail(err, who::resize_file, ph, EINVAL);
        return;
    }
    if (sys::with_name(ph, -1, [&](const char* name) {
            return ::truncate(name, static_cast<off_t>(size));
        }) != 0) {
        sys::fail_errno(err, who::resize_file, ph);
        return;
    }
    err.clear();
}

void resize_file(const path& ph, std::uintmax_t size) {
    raising_void([&](error& err) { resize_file(ph, size, err); });
}

void copy_symlink(const path& from, const path& to, error& err) noexcept {
    try {
        std::string text;
        int e = sys::with_name(from, EINVAL, [&](const char* name) {
            return sys::read_link_text_at(AT_FDCWD, name, text);
        });
        if (e == 0 && sys::with_name(to, -1, [&](const char* name) {
                          return ::symlink(text.c_str(), name);
                      }) != 0)
            e = errno;
        if (e != 0) {
            sys::fail(err, who::copy_symlink, from, to, e);
            return;
        }
        err.clear();
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
    }
}

void copy_symlink(const path& from, const path& to) {
    raising_void([&](error& err) { copy_symlink(from, to, err); });
}

void current_path(const path& ph, error& err) noexcept {
    if (sys::with_name(ph, -1, [](const char* name) { return ::chdir(name); }) != 0) {
        sys::fail_errno(err, who::current_path, ph);
        return;
    }
    err.clear();
}

void current_path(const path& ph) {
    raising_void([&](error& err) { current_path(ph, err); });
}

} // namespace filesystem
} // namespace ketra
