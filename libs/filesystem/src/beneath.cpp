// The resolver beneath a directory: the kernel's where it has one, else the
// library's own, component by component. See beneath.hpp for the contract.

#include "beneath.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace ketra {
namespace filesystem {
namespace sys {

namespace {

#ifndef RESOLVE_BENEATH
struct open_how {
    unsigned long long flags;
    unsigned long long mode;
    unsigned long long resolve;
};
#define RESOLVE_BENEATH 0x08
#endif
#ifndef SYS_openat2
#define SYS_openat2 437 // one number on every architecture but alpha
#endif

// The most links one resolution follows, as the kernel's own limit.
constexpr int max_links = 40;
// How often the kernel resolver is asked again when it answers EAGAIN (a
// rename or mount elsewhere raced with a ".." of the name).
constexpr int kernel_attempts = 4;
// procfs, whose links below its root are magic: they jump to an object
// instead of naming a path.
constexpr long proc_magic = 0x9fa0;
constexpr ino_t proc_root_inode = 1;

// Set once the kernel says it has no openat2.
std::atomic<bool> g_kernel_missing{false};

// What a failed kernel resolution leaves to the library's own resolver.
bool kernel_declines(int err) {
    return err == ENOSYS || err == EPERM || err == EAGAIN;
}

// openat2(base, name, flags | O_CLOEXEC, RESOLVE_BENEATH) into out: 0, an
// error number, or -1 when the library's own resolver must answer.
int kernel_open(int base, const char* name, int flags, unique_fd& out) {
    if (g_kernel_missing.load(std::memory_order_relaxed))
        return -1;
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH;
    int err = 0;
    for (int attempt = 0; attempt < kernel_attempts; ++attempt) {
        const long fd = ::syscall(SYS_openat2, base, name, &how, sizeof how);
        if (fd >= 0) {
            out.reset(static_cast<int>(fd));
            return 0;
        }
        err = errno;
        if (err != EAGAIN)
            break;
    }
    if (err == ENOSYS)
        g_kernel_missing.store(true, std::memory_order_relaxed);
    return kernel_declines(err) ? -1 : err;
}

bool is_sep(char c) {
    return c == '/';
}

// The library's own resolver: a stack of directories opened by path
// (O_PATH) from the base down, one per component, so that ".." pops one and
// never asks the system; links are read and their text put in place of the
// component, resolved from the directory that holds the link.
class walker {
public:
    explicit walker(int base) : m_base(base) {}
    ~walker() {
        for (int fd : m_stack)
            ::close(fd);
    }
    walker(const walker&) = delete;
    walker& operator=(const walker&) = delete;

    // Resolves text; with flags >= 0 its last component too, opened with
    // flags into out, or, given st, its status read into st (one call in
    // place of an open, a status call and a close); with flags < 0 only up
    // to it, leaving its directory on top (handed over by take_top).
    int run(const char* text, std::size_t len, int flags, unique_fd& out,
            struct stat* st = nullptr) {
        m_pending.assign(text, len);
        std::size_t pos = 0;
        for (;;) {
            while (pos < m_pending.size() && is_sep(m_pending[pos]))
                ++pos;
            if (pos == m_pending.size()) {
                if (flags < 0)
                    return 0;
                // Nothing left, or only separators: the directory on top.
                if (st != nullptr)
                    return ::fstat(top(), st) == 0 ? 0 : errno;
                const int fd = ::openat(top(), ".", flags | O_CLOEXEC);
                if (fd < 0)
                    return errno;
                out.reset(fd);
                return 0;
            }
            std::size_t end = pos;
            while (end < m_pending.size() && !is_sep(m_pending[end]))
                ++end;
            const std::size_t n = end - pos;
            if (n == 1 && m_pending[pos] == '.') {
                pos = end;
                continue;
            }
            if (n == 2 && m_pending[pos] == '.' && m_pending[pos + 1] == '.') {
                if (m_stack.empty())
                    return EXDEV;
                ::close(m_stack.back());
                m_stack.pop_back();
                pos = end;
                continue;
            }
            if (n > NAME_MAX)
                return ENAMETOOLONG;
            char name[NAME_MAX + 1];
            std::memcpy(name, m_pending.data() + pos, n);
            name[n] = '\0';
            const bool last = flags >= 0 && end == m_pending.size();
            bool link = false;
            if (!last) {
                const int fd = ::openat(top(), name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
                if (fd >= 0) {
                    push(fd);
                    pos = end;
                    continue;
                }
                const int err = errno;
                if (err != ENOTDIR)
                    return err;
                if (const int not_link = is_link(name, err, link))
                    return not_link;
            } else if (st != nullptr) {
                if (::fstatat(top(), name, st, AT_SYMLINK_NOFOLLOW) != 0)
                    return errno;
                link = S_ISLNK(st->st_mode);
                if (!link)
                    return 0;
            } else {
                const int fd = ::openat(top(), name, flags | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    unique_fd got(fd);
                    // A path descriptor opens a link itself: follow it.
                    struct stat st;
                    if ((flags & O_PATH) == 0)
                        link = false;
                    else if (::fstat(fd, &st) != 0)
                        return errno;
                    else
                        link = S_ISLNK(st.st_mode);
                    if (!link) {
                        out.reset(got.release());
                        return 0;
                    }
                } else {
                    const int err = errno;
                    if (err != ELOOP && err != ENOTDIR)
                        return err;
                    if (const int not_link = is_link(name, err, link))
                        return not_link;
                }
            }
            // A link: its text takes the place of the component.
            if (const int err = expand(name, end))
                return err;
            pos = 0;
        }
    }

    // The directory the walk ended in: owned by out when one was opened,
    // else the base itself.
    int take_top(unique_fd& out) {
        if (m_stack.empty())
            return m_base;
        out.reset(m_stack.back());
        m_stack.pop_back();
        return out.get();
    }

private:
    int top() const { return m_stack.empty() ? m_base : m_stack.back(); }

    void push(int fd) {
        try {
            m_stack.push_back(fd);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }

    // After an open of name failed with err: 0 with link set when name is
    // a link; else the error to report (err itself, when it is none).
    int is_link(const char* name, int err, bool& link) {
        struct stat st;
        if (::fstatat(top(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
        if (!S_ISLNK(st.st_mode))
            return err;
        link = true;
        return 0;
    }

    // Puts the text of the link name (in the directory on top) in place of
    // the pending text up to end.
    int expand(const char* name, std::size_t end) {
        if (++m_links > max_links)
            return ELOOP;
        // A link below the root of a procfs is magic: following it would
        // jump to whatever object it stands for.
        struct statfs fs;
        if (::fstatfs(top(), &fs) != 0)
            return errno;
        if (static_cast<long>(fs.f_type) == proc_magic) {
            struct stat dir;
            if (::fstat(top(), &dir) != 0)
                return errno;
            if (dir.st_ino != proc_root_inode)
                return EXDEV;
        }
        char text[PATH_MAX];
        const ssize_t n = ::readlinkat(top(), name, text, sizeof text);
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) == sizeof text)
            return ENAMETOOLONG;
        if (n > 0 && is_sep(text[0]))
            return EXDEV;
        m_pending.replace(0, end, text, static_cast<std::size_t>(n));
        return 0;
    }

    int m_base;
    std::vector<int> m_stack;
    std::string m_pending;
    int m_links = 0;
};

// A refusal both resolvers make before looking: an absolute name, and one
// longer than the system takes in one piece.
int refused_up_front(const std::string& name) {
    if (!name.empty() && is_sep(name[0]))
        return EXDEV;
    if (name.size() >= PATH_MAX)
        return ENAMETOOLONG;
    return nameable(name) ? 0 : EINVAL;
}

} // namespace

int locate(int base, const std::string& name, place& out) {
    if (const int err = refused_up_front(name))
        return err;
    // The last component, unless the name ends in a separator, "." or "..":
    // then all of it leads to the directory itself.
    std::size_t cut = name.size();
    while (cut > 0 && !is_sep(name[cut - 1]))
        --cut;
    const char* const leaf = name.c_str() + cut;
    const bool whole = *leaf == '\0' || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0;
    const std::size_t parent_len = whole ? name.size() : cut;
    out.leaf = whole ? "." : leaf;
    out.owned.reset(-1);
    out.dir = base;
    if (parent_len == 0)
        return 0; // a single name: in the base itself

    char parent[PATH_MAX];
    std::memcpy(parent, name.data(), parent_len);
    parent[parent_len] = '\0';
    const int got = kernel_open(base, parent, O_PATH | O_DIRECTORY, out.owned);
    if (got == 0) {
        out.dir = out.owned.get();
        return 0;
    }
    if (got > 0)
        return got;
    walker w(base);
    unique_fd none(-1);
    if (const int err = w.run(parent, parent_len, -1, none))
        return err;
    out.dir = w.take_top(out.owned);
    return 0;
}

int open_beneath(int base, const std::string& name, int flags, unique_fd& out) {
    if (const int err = refused_up_front(name))
        return err;
    const char* const text = name.empty() ? "." : name.c_str();
    const int got = kernel_open(base, text, flags, out);
    if (got >= 0)
        return got;
    walker w(base);
    return w.run(name.data(), name.size(), flags, out);
}

int stat_beneath(int base, const std::string& name, struct stat& st) {
    if (const int err = refused_up_front(name))
        return err;
    unique_fd fd(-1);
    const int got = kernel_open(base, name.empty() ? "." : name.c_str(), O_PATH, fd);
    if (got == 0)
        return ::fstat(fd.get(), &st) == 0 ? 0 : errno;
    if (got > 0)
        return got;
    walker w(base);
    return w.run(name.data(), name.size(), 0, fd, &st);
}

} // namespace sys
} // namespace filesystem
} // namespace ketra
