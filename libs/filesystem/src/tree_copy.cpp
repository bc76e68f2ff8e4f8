// Copying a directory tree.
//
// Contract: the source is walked by the tree walk (by descriptors), and each
// entry is read relative to the open directory holding it. The target is
// written relative to open descriptors of its directories only, every call
// made with no-follow flags or exclusive creation, so that nothing found in
// the target (a link planted where a directory or file is to go) is ever
// followed: it is an existing entry of another kind. At most
// open_target_levels target directories are held open; a deeper walk closes
// the shallowest ones and opens them again by name, checked by device and
// inode, when it comes back to them. Directories get their mode and times
// once their contents are done. Each failure is reported with who
// "ketra::filesystem::copy_tree", the source entry and the target entry, to
// the caller's callback or, without one, into err, which ends the copy.
// Memory is bounded by the depth of the tree, not its size.

#include "filesystem/compound_operations.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/walk.hpp"
#include "report.hpp"
#include "staging.hpp"
#include "system.hpp"
#include "walk_access.hpp"
#include "who.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ketra {
namespace filesystem {

namespace {

using sys::unique_fd;

// Target directories held open at once, the target itself included.
constexpr std::size_t open_target_levels = 48;
// Temporary names drawn, each after the one before was found taken.
constexpr int temp_name_attempts = 64;

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What is to be done about a target entry where the source has one.
enum class verdict {
    fresh,   // nothing is there (any more): create
    leave,   // leave what is there
    replace, // replace what is there, a non-directory, by the new entry
    failed   // reported
};

class tree_copier {
public:
    using callback = std::function<walk_action(const error&)>;

    tree_copier(const path& from, const path& to, tree_existing existing, bool follow,
                bool keep_times, bool keep_owner, bool remove_extraneous, bool atomic, bool flush,
                const callback* on_error, error& err)
        : m_from(from), m_to(to), m_existing(existing), m_follow(follow), m_keep_times(keep_times),
          m_keep_owner(keep_owner), m_remove_extraneous(remove_extraneous), m_atomic(atomic),
          m_flush(flush), m_on_error(on_error), m_err(err) {
        const std::string& text = from.string();
        // Where the walk's entry names begin in its paths, as the walk builds them.
        m_base = text.empty() || text == "." ? 0
                 : text.back() == '/'        ? text.size()
                                             : text.size() + 1;
    }

    ~tree_copier() {
        for (level& lv : m_levels)
            if (lv.fd >= 0)
                ::close(lv.fd);
    }
    tree_copier(const tree_copier&) = delete;
    tree_copier& operator=(const tree_copier&) = delete;

    copy_tree_summary run() {
        m_err.clear();
        try {
            m_buf.reset(new char[sys::copy_block_size]);
            if (open_root())
                walk();
        } catch (const std::bad_alloc&) {
            ++m_done.errors;
            sys::no_memory(m_err);
        }
        return m_done;
    }

private:
    // One target directory of the current branch.
    struct level {
        std::string name; // in its parent; empty for the target itself
        int fd = -1;      // -1 while closed to bound the descriptors held
        dev_t dev = 0;
        ino_t ino = 0;
        struct stat source {}; // the source directory's status, applied at the end
        struct stat target {}; // its own status when it was opened
        bool fresh = false;    // made by this copy: nothing was in it before
        bool changed = false;  // an entry was made or removed in it
    };

    // ---- reports ----------------------------------------------------------------

    // The target path of the source entry (or directory) at src.
    path target_for(const path& src) const {
        const std::string& text = src.string();
        if (text.size() <= m_base)
            return m_to;
        return m_to / path(text.substr(m_base), native);
    }

    // Reports a failure with error number e on the source entry src and the
    // target entry dst; returns the caller's answer.
    walk_action fail_at(int e, const path& src, const path& dst) {
        ++m_done.errors;
        error report;
        sys::fail(report, sys::who::copy_tree, src, dst, e);
        if (m_on_error == nullptr) {
            m_err = report;
            m_stopped = true;
            return walk_action::stop;
        }
        const walk_action answer = (*m_on_error)(report);
        if (answer == walk_action::stop)
            m_stopped = true;
        return answer;
    }

    walk_action fail_entry(int e, const directory_entry& entry) {
        return fail_at(e, entry.path(), target_for(entry.path()));
    }

    // The relative path of target level i, for reports.
    std::string level_text(std::size_t i) const {
        std::string rel;
        for (std::size_t k = 1; k <= i; ++k) {
            if (!rel.empty())
                rel += '/';
            rel += m_levels[k].name;
        }
        return rel;
    }

    walk_action fail_level(int e, std::size_t i) {
        const std::string rel = level_text(i);
        if (rel.empty())
            return fail_at(e, m_from, m_to);
        const path r(rel, native);
        return fail_at(e, m_from / r, m_to / r);
    }

    // ---- the target's directories -------------------------------------------------

    // Whether any of the directory open as fd and its ancestors is the
    // directory dev/ino: 1 yes, 0 no, -1 a failure (errno).
    static int among_ancestors(int fd, dev_t dev, ino_t ino) {
        unique_fd owned(-1);
        int cur = fd;
        for (;;) {
            struct stat st;
            if (::fstat(cur, &st) != 0)
                return -1;
            if (st.st_dev == dev && st.st_ino == ino)
                return 1;
            const int up = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (up < 0)
                return -1;
            struct stat up_st;
            if (::fstat(up, &up_st) != 0) {
                const int e = errno;
                ::close(up);
                errno = e;
                return -1;
            }
            if (up_st.st_dev == st.st_dev && up_st.st_ino == st.st_ino) {
                ::close(up);
                return 0; // the root
            }
            owned.reset(up);
            cur = up;
        }
    }

    // Makes fd (taken over) the deepest level, closing the shallowest open
    // one below the target itself when too many are open.
    void push_level(const char* name, int fd, const struct stat& identity,
                    const struct stat& source, bool fresh) {
        m_levels.emplace_back();
        level& lv = m_levels.back();
        lv.fd = fd;
        lv.dev = identity.st_dev;
        lv.ino = identity.st_ino;
        lv.target = identity;
        lv.source = source;
        lv.fresh = fresh;
        lv.name = name;
        if (++m_open > open_target_levels)
            for (std::size_t i = 1; i + 1 < m_levels.size(); ++i)
                if (m_levels[i].fd >= 0) {
                    ::close(m_levels[i].fd);
                    m_levels[i].fd = -1;
                    --m_open;
                    break;
                }
    }

    // The descriptor of the deepest level, opened again from the nearest open
    // ancestor where it was closed; -1 when that fails (reported).
    int deepest() {
        const std::size_t last = m_levels.size() - 1;
        if (m_levels[last].fd >= 0)
            return m_levels[last].fd;
        std::size_t open = last;
        while (m_levels[open].fd < 0)
            --open;
        for (std::size_t k = open + 1; k <= last; ++k) {
            level& lv = m_levels[k];
            const int fd = ::openat(m_levels[k - 1].fd, lv.name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                fail_level(errno, k);
                return -1;
            }
            struct stat st;
            if (::fstat(fd, &st) != 0 || st.st_dev != lv.dev || st.st_ino != lv.ino) {
                // Another directory has been put in its place meanwhile.
                const int e = st.st_dev != lv.dev || st.st_ino != lv.ino ? EXDEV : errno;
                ::close(fd);
                fail_level(e, k);
                return -1;
            }
            lv.fd = fd;
            ++m_open;
        }
        return m_levels[last].fd;
    }

    // Gives the open file or directory fd the owner, mode and times of the
    // source with status st. Returns 0 or the error number of the failure.
    int apply(int fd, const struct stat& st) {
        if (m_keep_owner && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Where the owner may not be given, the group may still be.
            if (errno != EPERM)
                return errno;
            if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)
                return errno;
        }
        if (::fchmod(fd, sys::copy_mode(st)) != 0)
            return errno;
        if (m_keep_times) {
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (::futimens(fd, times) != 0)
                return errno;
        }
        return 0;
    }

    // Whether the directory of level lv holds its source's owner, mode and
    // modification time already: nothing was made or removed in it, and they
    // were so when it was opened. An update onto an identical tree writes
    // nothing. The access time is not compared: reading the source changes
    // it.
    bool settled(const level& lv) const {
        const struct stat& a = lv.source;
        const struct stat& b = lv.target;
        return !lv.changed && sys::copy_mode(a) == (b.st_mode & 07777) &&
               (!m_keep_times || same_time(a.st_mtim, b.st_mtim)) &&
               (!m_keep_owner || (a.st_uid == b.st_uid && a.st_gid == b.st_gid));
    }

    // Closes the levels deeper than the first n, giving each directory its
    // source's mode and times now that its contents are done.
    void leave_levels(std::size_t n) {
        while (m_levels.size() > n && !m_stopped) {
            if (!settled(m_levels.back())) {
                const int fd = deepest();
                if (fd >= 0)
                    if (const int e = apply(fd, m_levels.back().source))
                        fail_level(e, m_levels.size() - 1);
            }
            drop_level();
        }
    }

    // Notes that an entry was made or removed in the deepest level.
    void changed() { m_levels.back().changed = true; }

    void drop_level() {
        level& lv = m_levels.back();
        if (lv.fd >= 0) {
            ::close(lv.fd);
            --m_open;
        }
        m_levels.pop_back();
    }

    // ---- the target entry ----------------------------------------------------------

    // Removes the target entry name (status st) of the directory dfd, a whole
    // tree for a directory, counting what goes. False when that failed
    // (reported).
    bool clear(int dfd, const char* name, const struct stat& st, const path& src, const path& dst) {
        if (S_ISDIR(st.st_mode)) {
            try {
                m_done.removed += sys::remove_tree_at(dfd, name, true, dst);
                changed();
                return true;
            } catch (const filesystem_error& e) {
                fail_at(e.system_code(), src, e.path1());
                return false;
            }
        }
        if (::unlinkat(dfd, name, 0) != 0) {
            fail_at(errno, src, dst);
            return false;
        }
        ++m_done.removed;
        changed();
        return true;
    }

    // Whether the target entry with status tst holds what the source does:
    // a regular file of the same size and modification time, or a link
    // with the same text.
    bool same_entry(const struct stat& tst, const struct stat& st, int dfd, const char* name,
                    const std::string* text) {
        if ((tst.st_mode & S_IFMT) != (st.st_mode & S_IFMT))
            return false;
        if (S_ISREG(st.st_mode))
            return tst.st_size == st.st_size && same_time(tst.st_mtim, st.st_mtim);
        if (S_ISLNK(st.st_mode) && text != nullptr)
            return sys::read_link_text_at(dfd, name, m_text2) == 0 && m_text2 == *text;
        return false;
    }

    // What existing says about the target entry name in dfd, where the source
    // entry has status st (and, for a link, text). A directory there is
    // removed at once when the source entry is to replace it.
    verdict decide(int dfd, const char* name, const struct stat& st, const std::string* text,
                   const directory_entry& e) {
        struct stat tst;
        if (::fstatat(dfd, name, &tst, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return verdict::fresh;
            fail_entry(errno, e);
            return verdict::failed;
        }
        switch (m_existing) {
        case tree_existing::refuse:
            fail_entry(EEXIST, e);
            return verdict::failed;
        case tree_existing::skip:
            ++m_done.skipped;
            return verdict::leave;
        case tree_existing::update:
            if (same_entry(tst, st, dfd, name, text)) {
                ++m_done.skipped;
                return verdict::leave;
            }
            break;
        case tree_existing::replace:
            break;
        }
        if (S_ISDIR(tst.st_mode))
            return clear(dfd, name, tst, e.path(), target_for(e.path())) ? verdict::fresh
                                                                         : verdict::failed;
        return verdict::replace;
    }

    // ---- entries of each kind --------------------------------------------------------

    void copy_directory(recursive_directory_iterator& it, const directory_entry& e, int sdir,
                        const char* name, int tdir) {
        struct stat st;
        if (::fstatat(sdir, name, &st, m_follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            fail_entry(errno, e);
            return it.skip_children();
        }
        // In a directory this copy made, nothing is there yet: the directory
        // is made at once; elsewhere what is there is looked at first.
        bool made = false;
        bool there = false;
        struct stat tst;
        if (!m_levels.back().fresh) {
            there = ::fstatat(tdir, name, &tst, AT_SYMLINK_NOFOLLOW) == 0;
            if (!there && errno != ENOENT) {
                fail_entry(errno, e);
                return it.skip_children();
            }
        }
        if (!there) {
            made = ::mkdirat(tdir, name, S_IRWXU) == 0;
            if (made) {
                changed();
            } else if (errno != EEXIST || ::fstatat(tdir, name, &tst, AT_SYMLINK_NOFOLLOW) != 0) {
                fail_entry(errno, e);
                return it.skip_children();
            }
        }
        if (!made) {
            if (!S_ISDIR(tst.st_mode)) {
                const verdict v = decide(tdir, name, st, nullptr, e);
                if (v == verdict::replace &&
                    !clear(tdir, name, tst, e.path(), target_for(e.path())))
                    return it.skip_children();
                if (v == verdict::leave || v == verdict::failed)
                    return it.skip_children();
                if (::mkdirat(tdir, name, S_IRWXU) != 0) {
                    fail_entry(errno, e);
                    return it.skip_children();
                }
                changed();
                made = true;
            }
        }
        const int fd = ::openat(tdir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            fail_entry(errno, e);
            return it.skip_children();
        }
        struct stat identity;
        if (::fstat(fd, &identity) != 0) {
            const int err = errno;
            ::close(fd);
            fail_entry(err, e);
            return it.skip_children();
        }
        if (made)
            ++m_done.directories;
        push_level(name, fd, identity, st, made);
        if (m_remove_extraneous && !made && !remove_extraneous(sdir, name, e))
            it.skip_children();
    }

    // Removes the entries of the deepest level that the source directory name
    // in sdir lacks. False when a failure is to keep the copy out of it.
    bool remove_extraneous(int sdir, const char* name, const directory_entry& e) {
        unique_fd src(
            ::openat(sdir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (m_follow ? 0 : O_NOFOLLOW)));
        if (!src.valid())
            return fail_entry(errno, e) == walk_action::go_on;
        return remove_extraneous(src.get(), e.path(), target_for(e.path()));
    }

    // The same for the source directory open as src, at source_dir; the
    // deepest level is target_dir.
    bool remove_extraneous(int src, const path& source_dir, const path& target_dir) {
        const int tdir = m_levels.back().fd;
        unique_fd listing(::openat(tdir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!listing.valid())
            return fail_at(errno, source_dir, target_dir) == walk_action::go_on;
        std::unique_ptr<DIR, sys::dir_stream_closer> stream(::fdopendir(listing.get()));
        if (!stream)
            return fail_at(errno, source_dir, target_dir) == walk_action::go_on;
        listing.release();
        for (;;) {
            struct dirent rec;
            const struct dirent* got = nullptr;
            try {
                got = sys::read_entry(stream.get(), sys::read_mode::in_place, rec,
                                      sys::who::copy_tree, [&] { return target_dir; });
            } catch (const filesystem_error& fe) {
                return fail_at(fe.system_code(), source_dir, target_dir) == walk_action::go_on;
            }
            if (got == nullptr)
                return true;
            struct stat st;
            if (::fstatat(src, got->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            const int err = errno;
            const path src_entry = source_dir / path(got->d_name, native);
            const path dst_entry = target_dir / path(got->d_name, native);
            if (err != ENOENT) {
                if (fail_at(err, src_entry, dst_entry) != walk_action::go_on)
                    return false;
                continue;
            }
            struct stat tst;
            if (::fstatat(tdir, got->d_name, &tst, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT && fail_at(errno, src_entry, dst_entry) != walk_action::go_on)
                    return false;
                continue;
            }
            if (!clear(tdir, got->d_name, tst, src_entry, dst_entry) && m_stopped)
                return false;
        }
    }

    // Writes the file open as in (status st) to the target entry name of
    // tdir: in place, or under a temporary name published whole; replace
    // says that an entry (no directory) is there to be replaced.
    void write_file(int in, const struct stat& st, int tdir, const char* name, bool replace,
                    const directory_entry& e) {
        char temp[sys::temp_name_size];
        const char* made = name;
        int out = -1;
        if (m_atomic) {
            for (int attempt = 0; out < 0 && attempt < temp_name_attempts; ++attempt) {
                sys::draw_temp_name(temp, name);
                out = ::openat(tdir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               S_IRUSR | S_IWUSR);
                if (out < 0 && errno != EEXIST)
                    break;
            }
            made = temp;
        } else {
            if (replace)
                changed();
            if (replace && ::unlinkat(tdir, name, 0) != 0 && errno != ENOENT) {
                fail_entry(errno, e);
                return;
            }
            out = ::openat(tdir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           S_IRUSR | S_IWUSR);
        }
        if (out < 0) {
            fail_entry(errno, e);
            return;
        }
        changed();
        unique_fd file(out);
        int err = 0;
        if (!sys::copy_data(in, out, st, m_buf.get()))
            err = errno;
        if (err == 0)
            err = apply(out, st);
        if (err == 0 && !file.close())
            err = errno;
        if (err == 0 && m_atomic)
            err = sys::publish_named(tdir, temp, name,
                                     replace ? publish::replace : publish::no_replace);
        if (err != 0) {
            if (m_atomic)
                ::unlinkat(tdir, made, 0);
            fail_entry(err, e);
            return;
        }
        ++m_done.files;
        m_done.bytes += static_cast<std::uintmax_t>(st.st_size);
    }

    void copy_regular(const directory_entry& e, int sdir, const char* name, int tdir) {
        verdict v = verdict::fresh;
        if (!m_levels.back().fresh) {
            // What is there is looked at before the source is read, so that an
            // entry left as it is costs two status calls only.
            struct stat st;
            if (::fstatat(sdir, name, &st, m_follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
                fail_entry(errno, e);
                return;
            }
            v = decide(tdir, name, st, nullptr, e);
            if (v == verdict::leave || v == verdict::failed)
                return;
        }
        unique_fd in(
            ::openat(sdir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (m_follow ? 0 : O_NOFOLLOW)));
        if (!in.valid()) {
            fail_entry(errno, e);
            return;
        }
        struct stat st;
        if (::fstat(in.get(), &st) != 0) {
            fail_entry(errno, e);
            return;
        }
        if (!S_ISREG(st.st_mode)) { // something else was put in its place
            ++m_done.skipped;
            return;
        }
        write_file(in.get(), st, tdir, name, v == verdict::replace, e);
        if (!in.close() && !m_stopped)
            fail_entry(errno, e);
    }

    void copy_link(const directory_entry& e, int sdir, const char* name, int tdir) {
        if (const int err = sys::read_link_text_at(sdir, name, m_text)) {
            fail_entry(err, e);
            return;
        }
        struct stat st;
        if (::fstatat(sdir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail_entry(errno, e);
            return;
        }
        for (int attempt = 0;; ++attempt) {
            if (::symlinkat(m_text.c_str(), tdir, name) == 0) {
                changed();
                break;
            }
            if (errno != EEXIST || attempt > 0) {
                fail_entry(errno, e);
                return;
            }
            const verdict v = decide(tdir, name, st, &m_text, e);
            if (v == verdict::leave || v == verdict::failed)
                return;
            changed();
            if (v == verdict::replace && ::unlinkat(tdir, name, 0) != 0) {
                fail_entry(errno, e);
                return;
            }
        }
        if (m_keep_owner &&
            ::fchownat(tdir, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 &&
            (errno != EPERM ||
             (::fchownat(tdir, name, static_cast<uid_t>(-1), st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 &&
              errno != EPERM))) {
            fail_entry(errno, e);
            return;
        }
        if (m_keep_times) {
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (::utimensat(tdir, name, times, AT_SYMLINK_NOFOLLOW) != 0) {
                fail_entry(errno, e);
                return;
            }
        }
        ++m_done.symlinks;
    }

    // Copies the entry the walk stands on.
    void copy_entry(recursive_directory_iterator& it, const directory_entry& e) {
        file_type type;
        try {
            type = e.type();
            if (m_follow && type == file_type::symlink) {
                type = e.status().type();
                if (type == file_type::not_found) { // a link that leads nowhere
                    fail_entry(ENOENT, e);
                    return;
                }
            }
        } catch (const filesystem_error& fe) {
            fail_entry(fe.system_code(), e);
            return;
        }
        const int tdir = deepest();
        if (tdir < 0) {
            it.skip_children();
            return;
        }
        const int sdir = sys::entry_directory(e);
        const char* const name = sys::entry_name(e);
        switch (type) {
        case file_type::directory:
            return copy_directory(it, e, sdir, name, tdir);
        case file_type::regular:
            return copy_regular(e, sdir, name, tdir);
        case file_type::symlink:
            return copy_link(e, sdir, name, tdir);
        case file_type::not_found: // gone meanwhile
            return;
        default: // FIFOs, sockets, devices
            ++m_done.skipped;
            return;
        }
    }

    // ---- the whole copy -----------------------------------------------------------------

    // Checks that neither tree holds the other, creates the target when it
    // is missing and opens it as the first level. False when that failed
    // (reported).
    bool open_root() {
        struct stat from_st;
        if (sys::with_name(m_from, -1, [&](const char* n) { return ::stat(n, &from_st); }) != 0) {
            fail_at(errno, m_from, m_to);
            return false;
        }
        if (!S_ISDIR(from_st.st_mode)) {
            fail_at(ENOTDIR, m_from, m_to);
            return false;
        }
        unique_fd top(sys::with_name(
            m_to, -1, [](const char* n) { return ::open(n, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        bool made = false;
        if (!top.valid()) {
            if (errno != ENOENT || m_to.empty()) {
                fail_at(errno, m_from, m_to);
                return false;
            }
            // A new target: its parent must exist and must not lie in the source.
            const std::string leaf = m_to.leaf();
            const path parent = m_to.branch_path();
            unique_fd up(sys::with_name(parent, -1, [](const char* n) {
                return ::open(*n != '\0' ? n : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            }));
            if (!up.valid()) {
                fail_at(errno, m_from, m_to);
                return false;
            }
            const int inside = among_ancestors(up.get(), from_st.st_dev, from_st.st_ino);
            if (inside != 0) {
                fail_at(inside < 0 ? errno : EINVAL, m_from, m_to);
                return false;
            }
            if (::mkdirat(up.get(), leaf.c_str(), S_IRWXU) != 0) {
                fail_at(errno, m_from, m_to);
                return false;
            }
            made = true;
            top.reset(
                ::openat(up.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!top.valid()) {
                fail_at(errno, m_from, m_to);
                return false;
            }
        } else {
            // An existing target may neither lie in the source nor hold it.
            int inside = among_ancestors(top.get(), from_st.st_dev, from_st.st_ino);
            if (inside == 0) {
                struct stat to_st;
                unique_fd source(sys::with_name(m_from, -1, [](const char* n) {
                    return ::open(n, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                }));
                inside = !source.valid() || ::fstat(top.get(), &to_st) != 0
                             ? -1
                             : among_ancestors(source.get(), to_st.st_dev, to_st.st_ino);
            }
            if (inside != 0) {
                fail_at(inside < 0 ? errno : EINVAL, m_from, m_to);
                return false;
            }
        }
        struct stat identity;
        if (::fstat(top.get(), &identity) != 0) {
            fail_at(errno, m_from, m_to);
            return false;
        }
        push_level("", top.release(), identity, from_st, made);
        if (m_remove_extraneous && !made) {
            unique_fd source(sys::with_name(m_from, -1, [](const char* n) {
                return ::open(n, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            }));
            if (!source.valid()) {
                fail_at(errno, m_from, m_to);
                return false;
            }
            return remove_extraneous(source.get(), m_from, m_to) && !m_stopped;
        }
        return true;
    }

    void walk() {
        walk_options options;
        options.follow_links = m_follow;
        recursive_directory_iterator it;
        try {
            it = recursive_directory_iterator(m_from, options);
        } catch (const filesystem_error& fe) {
            fail_at(fe.system_code(), m_from, m_to);
        }
        const recursive_directory_iterator end;
        bool again = false; // the walk stands on an entry already copied
        while (it != end && !m_stopped) {
            if (!again) {
                const directory_entry& e = *it;
                leave_levels(e.depth() + 1);
                if (m_stopped)
                    break;
                copy_entry(it, e);
                if (m_stopped)
                    break;
            }
            again = false;
            try {
                ++it;
            } catch (const filesystem_error& fe) {
                // A directory that could not be opened or read: the walk
                // stands on it again and goes on after it.
                fail_at(fe.system_code(), fe.path1(), target_for(fe.path1()));
                again = true;
            }
        }
        leave_levels(1);
        if (m_stopped)
            return;
        const int fd = deepest();
        if (fd < 0)
            return;
        if (!settled(m_levels.front())) {
            if (const int e = apply(fd, m_levels.front().source)) {
                fail_at(e, m_from, m_to);
                return;
            }
        }
        if (m_flush && ::syncfs(fd) != 0)
            fail_at(errno, m_from, m_to);
    }

    const path& m_from;
    const path& m_to;
    const tree_existing m_existing;
    const bool m_follow;
    const bool m_keep_times;
    const bool m_keep_owner;
    const bool m_remove_extraneous;
    const bool m_atomic;
    const bool m_flush;
    const callback* const m_on_error;
    error& m_err;

    std::size_t m_base = 0;
    std::deque<level> m_levels; // the target itself first
    std::size_t m_open = 0;     // levels whose descriptor is open
    std::unique_ptr<char[]> m_buf;
    std::string m_text, m_text2; // link texts, kept for their storage
    copy_tree_summary m_done;
    bool m_stopped = false;
};

} // namespace

namespace detail {

copy_tree_summary copy_tree(const path& from, const path& to, tree_existing existing,
                            bool follow_links, bool keep_times, bool keep_owner,
                            bool remove_extraneous, bool atomic_files, bool flush,
                            const std::function<walk_action(const error&)>* on_error, error& err) {
    tree_copier copier(from, to, existing, follow_links, keep_times, keep_owner, remove_extraneous,
                       atomic_files, flush, on_error, err);
    return copier.run();
}

} // namespace detail

} // namespace filesystem
} // namespace ketra
