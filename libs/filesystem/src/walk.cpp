// The tree walk behind recursive_directory_iterator, and the questions a
// directory entry answers.
//
// The walk goes by descriptors: the root is opened by its path, every
// directory below it relative to its parent's descriptor (without following
// a link unless asked to), and every question about an entry is asked
// relative to the descriptor of the directory that holds it. So no full path
// is ever resolved again, the walk reaches any depth, and a directory
// swapped for a link meanwhile is never entered. One descriptor is held per
// open level and nothing else; the current entry's path is one buffer,
// rewritten name by name, so the steady state allocates nothing.

#include "filesystem/walk.hpp"

#include "beneath.hpp"
#include "detail.hpp"
#include "filesystem/exception.hpp"
#include "report.hpp"
#include "system.hpp"
#include "who.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ketra {
namespace filesystem {

namespace {

const char* const ctor_who = "ketra::filesystem::recursive_directory_iterator constructor";
const char* const incr_who = "ketra::filesystem::recursive_directory_iterator::operator++";

// Throws the refusal of a name that leads outside the directory a walk is
// confined to.
[[noreturn]] void throw_outside(const char* who, const path& p) {
    error err;
    sys::fail_classified(err, who, p, EXDEV, outside_directory);
    err.raise();
}

} // namespace

namespace detail {

// The state of one walk, shared by every copy of its iterator.
struct walk_imp {
    // One open directory of the walk.
    struct level {
        std::unique_ptr<DIR, sys::dir_stream_closer> stream;
        int fd = -1;
        // Where the names of this directory's entries begin in the path.
        std::size_t base = 0;
        // The directory's device and inode, where the options need them.
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        // What the directory's own entry had read when it was entered, to
        // stand on it again when reading the directory fails.
        unsigned char known = 0;
        file_type type = file_type::not_found;
        file_status status;
        file_status symlink_status;
    };

    walk_imp(const path& root_path, const walk_options& opts) : options(opts), root(root_path) {
        entry.m_path = root_path;
    }
    walk_imp(const walk_imp&) = delete;
    walk_imp& operator=(const walk_imp&) = delete;

    walk_options options;
    const path root; // as given, for the reports that name it
    directory_entry entry;
    std::vector<level> levels; // the root's first; the last holds the entry
    std::uint64_t root_device = 0;
    bool decided = true;      // whether the current entry's descent is settled
    bool skip = false;        // skip_children() on the current entry
    bool root_failed = false; // a failed read of the root ended the walk

    // For a walk started from a directory handle: a descriptor of that
    // directory, which every path of the walk is relative to; a link is
    // followed (follow_links, status()) only by resolving the entry's path
    // beneath it.
    sys::unique_fd beneath{-1};

    bool need_identity() const { return options.follow_links || options.same_file_system; }

    // The walk whose current entry e is: only a walk's own entry stands on
    // an open directory (a copy has no descriptor).
    static const walk_imp& owner(const directory_entry& e) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
        return *reinterpret_cast<const walk_imp*>(reinterpret_cast<const char*>(&e) -
                                                  offsetof(walk_imp, entry));
#pragma GCC diagnostic pop
    }

    // ---- the questions an entry answers ------------------------------------------------

    // fstatat of the entry: relative to its open directory while a walk
    // stands on it, else by its path. Returns 0 or the error number.
    static int stat_entry(const directory_entry& e, bool follow, struct stat& st) {
        const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
        if (follow && e.m_dir_fd >= 0 && owner(e).beneath.valid()) {
            return sys::stat_beneath(owner(e).beneath.get(), e.m_path.m_text, st);
        }
        if (e.m_dir_fd >= 0) {
            if (::fstatat(e.m_dir_fd, e.m_path.m_text.c_str() + e.m_name_pos, &st, flags) == 0)
                return 0;
            const int err = system_error_code();
            return err;
        }
        if (sys::with_name(e.m_path, -1, [&](const char* name) {
                return ::fstatat(AT_FDCWD, name, &st, flags);
            }) == 0)
            return 0;
        const int err = system_error_code();
        return err;
    }

    // Reads the entry's status (follow) or its own status into the kept
    // answer; a missing entry is a record of type not_found. Returns 0 or
    // the error number, keeping nothing then.
    static int read(const directory_entry& e, bool follow) {
        struct stat st;
        const int err = stat_entry(e, follow, st);
        if (err != 0 && !sys::means_not_found(err))
            return err;
        const file_status got = err == 0 ? sys::status_of(st) : file_status();
        if (follow) {
            e.m_status = got;
            e.m_known |= directory_entry::status_known;
            return 0;
        }
        e.m_symlink_status = got;
        e.m_known |= directory_entry::symlink_status_known;
        if (!(e.m_known & directory_entry::type_known)) {
            e.m_type = got.type();
            e.m_known |= directory_entry::type_known;
        }
        // Not a link: what it is, is also what it points to.
        if (got.type() != file_type::symlink && !(e.m_known & directory_entry::status_known)) {
            e.m_status = got;
            e.m_known |= directory_entry::status_known;
        }
        return 0;
    }

    static int type_of(const directory_entry& e) {
        return e.m_known & directory_entry::type_known ? 0 : read(e, false);
    }

    static int symlink_status_of(const directory_entry& e) {
        return e.m_known & directory_entry::symlink_status_known ? 0 : read(e, false);
    }

    // The entry's own status is read first unless it is known to be a link:
    // for anything else that one call answers both questions.
    static int status_of(const directory_entry& e) {
        if (e.m_known & directory_entry::status_known)
            return 0;
        const bool link =
            (e.m_known & directory_entry::type_known) && e.m_type == file_type::symlink;
        if (!link) {
            if (const int err = symlink_status_of(e))
                return err;
            if (e.m_known & directory_entry::status_known)
                return 0;
        }
        return read(e, true);
    }

    // ---- walking ------------------------------------------------------------------------

    // Opens the root and reads its first entry.
    void open_root() {
        if (root.empty())
            throw filesystem_error(ctor_who, root, ENOENT);
        sys::unique_fd fd(sys::with_name(root, -1, [](const char* name) {
            return ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }));
        if (!fd.valid()) {
            const int err = system_error_code();
            throw filesystem_error(ctor_who, root, err);
        }
        start(fd);
    }

    // Makes the root open as fd (taken over) the first level.
    void start(sys::unique_fd& fd) {
        struct stat st;
        if (need_identity()) {
            if (::fstat(fd.get(), &st) != 0) {
                const int err = system_error_code();
                throw filesystem_error(ctor_who, root, err);
            }
            root_device = static_cast<std::uint64_t>(st.st_dev);
        }
        // The root's entries follow its text and a separator; a lone "."
        // gives way to them, and "/" is a separator already.
        const std::string& text = root.m_text;
        const std::size_t base = text.empty() || text == "." ? 0
                                 : text.back() == '/'        ? text.size()
                                                             : text.size() + 1;
        push(fd, ctor_who, root, base, need_identity() ? &st : nullptr);
    }

    // Makes the directory open as fd (taken over) the deepest level; its
    // entries' names begin at base. A failure throws with who and path p.
    void push(sys::unique_fd& fd, const char* who, const path& p, std::size_t base,
              const struct stat* identity) {
        std::unique_ptr<DIR, sys::dir_stream_closer> stream(::fdopendir(fd.get()));
        if (!stream) {
            const int err = system_error_code();
            throw filesystem_error(who, p, err);
        }
        fd.release(); // the stream owns it now
        levels.emplace_back();
        level& lv = levels.back();
        lv.fd = ::dirfd(stream.get());
        lv.stream = std::move(stream);
        lv.base = base;
        if (identity != nullptr) {
            lv.device = static_cast<std::uint64_t>(identity->st_dev);
            lv.inode = static_cast<std::uint64_t>(identity->st_ino);
        }
        lv.known = entry.m_known;
        lv.type = entry.m_type;
        lv.status = entry.m_status;
        lv.symlink_status = entry.m_symlink_status;
    }

    // A failure to enter the current entry: skipped silently where the
    // options say so, else thrown naming the entry.
    void refuse(int err) const {
        if (err == EACCES && options.skip_permission_denied)
            return;
        if (err == EXDEV && beneath.valid()) // a link that leaves the walk's directory
            throw_outside(incr_who, entry.m_path);
        throw filesystem_error(incr_who, entry.m_path, err);
    }

    // Whether the current entry may be a directory to enter: the quick
    // test made for every entry, before descend() makes sure.
    bool may_enter() const {
        if (skip || entry.m_depth >= options.max_depth)
            return false;
        return !(entry.m_known & directory_entry::type_known) ||
               entry.m_type == file_type::directory || entry.m_type == file_type::symlink;
    }

    // Enters the current entry when it is a directory to enter.
    [[gnu::noinline]] void descend() {
        if (const int err = type_of(entry))
            return refuse(err);
        if (entry.m_type == file_type::symlink) {
            if (!options.follow_links)
                return;
            if (const int err = status_of(entry))
                return refuse(err);
            if (entry.m_status.type() != file_type::directory)
                return;
        } else if (entry.m_type != file_type::directory) {
            return;
        }
        sys::unique_fd fd(-1);
        if (beneath.valid()) {
            // A link is entered only where its resolution stays beneath the
            // walk's directory; anything else is never followed.
            if (entry.m_type == file_type::symlink) {
                const int err = sys::open_beneath(beneath.get(), entry.m_path.m_text,
                                                  O_RDONLY | O_DIRECTORY, fd);
                if (err != 0)
                    return refuse(err);
            } else {
                const char* const name = entry.m_path.m_text.c_str() + entry.m_name_pos;
                fd.reset(::openat(levels.back().fd, name,
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
            }
        } else {
            const char* const name = entry.m_path.m_text.c_str() + entry.m_name_pos;
            const int flags =
                O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
            fd.reset(::openat(levels.back().fd, name, flags));
        }
        if (!fd.valid()) {
            const int err = system_error_code();
            return refuse(err);
        }
        struct stat st;
        if (need_identity()) {
            if (::fstat(fd.get(), &st) != 0) {
                const int err = system_error_code();
                return refuse(err);
            }
            if (options.same_file_system && static_cast<std::uint64_t>(st.st_dev) != root_device)
                return;
            if (options.follow_links)
                for (const level& lv : levels)
                    if (lv.device == static_cast<std::uint64_t>(st.st_dev) &&
                        lv.inode == static_cast<std::uint64_t>(st.st_ino))
                        throw filesystem_error(incr_who, entry.m_path, ELOOP);
        }
        push(fd, incr_who, entry.m_path, entry.m_path.m_text.size() + 1,
             need_identity() ? &st : nullptr);
    }

    // The path of the directory open at the deepest level.
    path deepest_directory() const {
        if (levels.size() == 1)
            return root;
        path p = entry.m_path;
        p.m_text.resize(levels.back().base - 1);
        return p;
    }

    // Gives up the deepest level after a failed read: the walk stands on
    // that directory's entry again, as it was when it was entered, so that
    // the next increment goes on after it. False when that was the root.
    bool abandon_level() noexcept {
        if (levels.size() == 1) {
            levels.pop_back();
            entry.m_dir_fd = -1; // a copy of the iterator may still ask it
            return false;
        }
        const level& gone = levels.back();
        entry.m_path.m_text.resize(gone.base - 1);
        entry.m_known = gone.known;
        entry.m_type = gone.type;
        entry.m_status = gone.status;
        entry.m_symlink_status = gone.symlink_status;
        levels.pop_back();
        entry.m_depth = levels.size() - 1;
        entry.m_dir_fd = levels.back().fd;
        entry.m_name_pos = levels.back().base;
        decided = true;
        skip = false;
        return true;
    }

    // Moves to the next entry, leaving the levels that are done. True when
    // there is one, false at the end of the walk.
    bool next() {
        while (!levels.empty()) {
            level& lv = levels.back();
            struct dirent rec; // not written to: the stream's own record is used
            const struct dirent* got = nullptr;
            try {
                got = sys::read_entry(lv.stream.get(), sys::read_mode::in_place, rec, incr_who,
                                      [&] { return deepest_directory(); });
            } catch (...) {
                root_failed = !abandon_level();
                throw;
            }
            if (got != nullptr) {
                // The name replaces the previous entry's; the first entry of a
                // level adds the separator after its directory's path.
                std::string& text = entry.m_path.m_text;
                const std::size_t len = std::strlen(got->d_name);
                text.resize(lv.base + len);
                if (lv.base > 0)
                    text[lv.base - 1] = '/';
                std::memcpy(&text[lv.base], got->d_name, len);
                entry.m_depth = levels.size() - 1;
                entry.m_dir_fd = lv.fd;
                entry.m_name_pos = lv.base;
                entry.m_known =
                    sys::reported_type(*got, entry.m_type) ? directory_entry::type_known : 0;
                decided = false;
                skip = false;
                return true;
            }
            levels.pop_back();
        }
        entry.m_dir_fd = -1; // a copy of the iterator may still ask it
        return false;
    }
};

const directory_entry* walk_init(std::shared_ptr<walk_imp>& state, const path& root,
                                 const walk_options& options) {
    state = std::make_shared<walk_imp>(root, options);
    const directory_entry* const entry = &state->entry;
    state->open_root();
    walk_increment(state);
    return entry;
}

} // namespace detail

namespace sys {

const directory_entry* walk_beneath(std::shared_ptr<detail::walk_imp>& state, unique_fd& base,
                                    unique_fd& root_fd, const path& root,
                                    const walk_options& options) {
    state = std::make_shared<detail::walk_imp>(root, options);
    const directory_entry* const entry = &state->entry;
    state->beneath.reset(base.release());
    state->start(root_fd);
    detail::walk_increment(state);
    return entry;
}

} // namespace sys

namespace detail {

void walk_increment(std::shared_ptr<walk_imp>& state) {
    walk_imp& imp = *state;
    if (imp.levels.empty()) { // a copy of an iterator that reached the end
        state.reset();
        return;
    }
    if (!imp.decided) {
        imp.decided = true; // a failure to enter is reported once
        if (imp.may_enter())
            imp.descend();
    }
    bool more = false;
    try {
        more = imp.next();
    } catch (...) {
        if (imp.root_failed)
            state.reset(); // the root could not be read on: the walk is over
        throw;
    }
    if (!more)
        state.reset(); // this iterator only; other holders keep the record
}

void walk_skip_children(const std::shared_ptr<walk_imp>& state) {
    state->skip = true;
}

} // namespace detail

file_type directory_entry::read_type() const {
    if (const int err = detail::walk_imp::type_of(*this))
        throw filesystem_error("ketra::filesystem::symlink_status", m_path, err);
    return m_type;
}

file_status directory_entry::read_status() const {
    const int err = detail::walk_imp::status_of(*this);
    if (err == EXDEV) // only a resolution beneath a walk's directory answers so
        throw_outside(sys::who::status, m_path);
    if (err != 0)
        throw filesystem_error("ketra::filesystem::status", m_path, err);
    return m_status;
}

file_status directory_entry::read_symlink_status() const {
    if (const int err = detail::walk_imp::symlink_status_of(*this))
        throw filesystem_error("ketra::filesystem::symlink_status", m_path, err);
    return m_symlink_status;
}

} // namespace filesystem
} // namespace ketra
