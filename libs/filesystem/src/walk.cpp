// The tree walk behind recursive_directory_iterator, and the questions a
// directory entry answers.
//
// The walk goes by descriptors: the root is opened by its path, every
// directory below it relative to its parent's descriptor (without following
// a link unless asked to), and every question about an entry is asked
// relative to the descriptor of the directory that holds it. So no full path
// is ever resolved again, the walk reaches any depth, and a directory
// swapped for a link meanwhile is never entered. At most a budget of levels
// hold a descriptor (and a stream) at once, the deepest ones; a shallower
// level gives its up, keeping its unread entries and its identity, and is
// opened again through ".." (or by names from the root) when the walk
// climbs back, used only when it is the directory it was. The current
// entry's path is one buffer, rewritten name by name, so the steady state
// allocates nothing.

#include "filesystem/walk.hpp"

#include "beneath.hpp"
#include "detail.hpp"
#include "filesystem/exception.hpp"
#include "report.hpp"
#include "system.hpp"
#include "walk_access.hpp"
#include "walk_entry.hpp"
#include "who.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ketra {
namespace filesystem {

namespace {

const char* const ctor_who = sys::who::recursive_directory_iterator_constructor;
const char* const incr_who = sys::who::recursive_directory_iterator_increment;

// Reports into err the refusal of a name that leads outside the directory a
// walk is confined to.
void fail_outside(error& err, const char* who, const path& p) noexcept {
    sys::fail_classified(err, who, p, EXDEV, outside_directory);
}

} // namespace

namespace detail {

// The state of one walk, shared by every copy of its iterator.
struct walk_imp {
    // One directory of the walk, open or with its descriptor given up.
    struct level : sys::dir_level {
        // Where the names of this directory's entries begin in the path.
        std::size_t base = 0;
        // What the directory's own entry had read when it was entered, to
        // stand on it again when the walk leaves the directory early.
        unsigned char known = 0;
        file_type type = file_type::not_found;
        file_status status;
        file_status symlink_status;
    };

    walk_imp(const path& root_path, const walk_options& opts)
        : options(opts), root(root_path), budget(sys::descriptor_budget()) {
        entry.m_path = root_path;
    }
    walk_imp(const walk_imp&) = delete;
    walk_imp& operator=(const walk_imp&) = delete;

    walk_options options;
    const path root; // as given, for the reports that name it
    directory_entry entry;
    sys::level_stack<level> levels; // the root's first; the last holds the entry
    std::uint64_t root_device = 0;
    const std::size_t budget; // the most levels open at once
    // The open levels are levels[first_open] to the last: the deepest ones.
    std::size_t first_open = 0;
    // Why the deepest level could not be opened again through ".." of the
    // directory below it (an error number or sys::moved_away), 0 when it
    // could; the next read opens it from the root instead.
    int climb_err = 0;
    bool decided = true;      // whether the current entry's descent is settled
    bool skip = false;        // skip_children() on the current entry
    bool root_failed = false; // the root could not be read on: the walk ended

    // For a walk started from a directory handle: a descriptor of that
    // directory, which every path of the walk is relative to; a link is
    // followed (follow_links, status()) only by resolving the entry's path
    // beneath it.
    sys::unique_fd beneath{-1};

    bool need_identity() const { return options.follow_links || options.same_file_system; }

    // A bit of directory_entry::m_known beside the answers' bits, set only
    // on a walk's own entry while that walk stands beneath a directory
    // handle: entries of other walks (the parallel walk's, a copy) never
    // carry it, so owner() is asked only of an entry inside a walk_imp.
    static constexpr unsigned char beneath_walk = 8;

    // The walk whose current entry e is; only for an entry with the
    // beneath_walk bit (a copy has no descriptor, another walk's entry no
    // such bit).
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
        if (follow && e.m_dir_fd >= 0 && (e.m_known & beneath_walk) != 0) {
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

    // Where an entry lives while a walk stands on it.
    static int directory_of(const directory_entry& e) noexcept {
        return e.m_dir_fd;
    }
    static const char* name_of(const directory_entry& e) noexcept {
        return e.m_path.m_text.c_str() + e.m_name_pos;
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

    // ---- filling an entry ----------------------------------------------------------------

    // Writes name (len bytes) into e's path at base, dropping what followed:
    // the name replaces the previous entry's, and the separator after its
    // directory's path is written too (none for base 0, a "." root).
    static void place_name(directory_entry& e, const char* name, std::size_t len,
                           std::size_t base) {
        std::string& text = e.m_path.m_text;
        text.resize(base + len);
        if (base > 0)
            text[base - 1] = '/';
        std::memcpy(&text[base], name, len);
    }

    // Makes e the entry rec of the directory open as dir_fd, at depth, its
    // name at base; the type is kept where the read reported it.
    static void place(directory_entry& e, const struct dirent& rec, std::size_t base,
                      std::size_t depth, int dir_fd) {
        place_name(e, rec.d_name, std::strlen(rec.d_name), base);
        e.m_depth = depth;
        e.m_dir_fd = dir_fd;
        e.m_name_pos = base;
        e.m_known = sys::reported_type(rec, e.m_type) ? directory_entry::type_known : 0;
    }

    // Makes e's path root as given, the text its entries' names follow.
    static void start(directory_entry& e, const path& root) {
        e.m_path = root;
    }

    // Where the names of root's entries begin in their paths: after its
    // text and a separator; a lone "." gives way to them, and "/" is a
    // separator already.
    static std::size_t entries_base(const path& root) {
        const std::string& text = root.m_text;
        // The root's entries follow its text and a separator; a lone "."
        // (or no text, for a walk started beneath a directory handle) gives
        // way to them, and "/" is a separator already.
        return text.empty() || text == "." ? 0 : text.back() == '/' ? text.size() : text.size() + 1;
    }

    // A path whose text is the first len bytes of e's, as it stands.
    static path text_prefix(const directory_entry& e, std::size_t len) {
        path p;
        p.m_text.assign(e.m_path.m_text, 0, len);
        return p;
    }

    // ---- walking ------------------------------------------------------------------------

    // Opens the root and makes it the first level; a failure is reported
    // into err.
    void open_root(error& err) {
        if (root.empty())
            return sys::fail(err, ctor_who, root, ENOENT);
        sys::unique_fd fd(sys::with_name(root, -1, [](const char* name) {
            return ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }));
        if (!fd.valid())
            return sys::fail_errno(err, ctor_who, root);
        start(fd, err);
    }

    // Makes the root open as fd (taken over) the first level; a failure is
    // reported into err.
    void start(sys::unique_fd& fd, error& err) {
        struct stat st;
        if (need_identity()) {
            if (::fstat(fd.get(), &st) != 0)
                return sys::fail_errno(err, ctor_who, root);
            root_device = static_cast<std::uint64_t>(st.st_dev);
        }
        push(fd, ctor_who, root, entries_base(root), need_identity() ? &st : nullptr, err);
    }

    // The one place a level is opened: makes the directory open as fd
    // (taken over) the deepest level; its entries' names begin at base. A
    // failure is reported into err with who and path p.
    void push(sys::unique_fd& fd, const char* who, const path& p, std::size_t base,
              const struct stat* identity, error& err) {
        sys::unique_dir stream = sys::open_stream(fd);
        if (!stream)
            return sys::fail_errno(err, who, p);
        level& lv = levels.push();
        lv.attach(std::move(stream));
        lv.base = base;
        if (identity != nullptr)
            lv.set_identity(*identity);
        lv.known = entry.m_known;
        lv.type = entry.m_type;
        lv.status = entry.m_status;
        lv.symlink_status = entry.m_symlink_status;
    }

    // Before a directory is opened: when the budget is used up, the
    // shallowest open level gives up its descriptor (it stays open when its
    // identity cannot be read, and the next opening tries again).
    void make_room() {
        if (levels.size() - first_open >= budget &&
            sys::give_up(levels[first_open], sys::read_mode::in_place) == 0)
            ++first_open;
    }

    // Whether a failure to open a directory is one that
    // skip_permission_denied skips: EACCES, and EPERM, which some file
    // systems and security modules answer for the same refusal.
    static bool permission_denied(int err) {
        return err == EACCES || err == EPERM;
    }

    // A failure to enter the current entry: skipped silently where the
    // options say so, else reported into report naming the entry.
    void refuse(int err, error& report) const {
        if (permission_denied(err) && options.skip_permission_denied)
            return;
        if (err == EXDEV && beneath.valid()) // a link that leaves the walk's directory
            return fail_outside(report, incr_who, entry.m_path);
        sys::fail(report, incr_who, entry.m_path, err);
    }

    // Whether the current entry may be a directory to enter: the quick
    // test made for every entry, before descend() makes sure.
    bool may_enter() const {
        if (skip || entry.m_depth >= options.max_depth)
            return false;
        return !(entry.m_known & directory_entry::type_known) ||
               entry.m_type == file_type::directory || entry.m_type == file_type::symlink;
    }

    // Enters the current entry when it is a directory to enter; a failure
    // is reported into report.
    [[gnu::noinline]] void descend(error& report) {
        if (const int err = type_of(entry))
            return refuse(err, report);
        if (entry.m_type == file_type::symlink) {
            if (!options.follow_links)
                return;
            if (const int err = status_of(entry))
                return refuse(err, report);
            if (entry.m_status.type() != file_type::directory)
                return;
        } else if (entry.m_type != file_type::directory) {
            return;
        }
        make_room();
        sys::unique_fd fd(-1);
        if (beneath.valid()) {
            // A link is entered only where its resolution stays beneath the
            // walk's directory; anything else is never followed.
            if (entry.m_type == file_type::symlink) {
                const int err = sys::open_beneath(beneath.get(), entry.m_path.m_text,
                                                  O_RDONLY | O_DIRECTORY, fd);
                if (err != 0)
                    return refuse(err, report);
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
            return refuse(err, report);
        }
        struct stat st;
        if (need_identity()) {
            if (::fstat(fd.get(), &st) != 0) {
                const int err = system_error_code();
                return refuse(err, report);
            }
            if (options.same_file_system && static_cast<std::uint64_t>(st.st_dev) != root_device)
                return;
            if (options.follow_links)
                for (std::size_t i = 0; i < levels.size(); ++i)
                    if (levels[i].same_identity(st))
                        return sys::fail(report, incr_who, entry.m_path, ELOOP);
        }
        push(fd, incr_who, entry.m_path, entry.m_path.m_text.size() + 1,
             need_identity() ? &st : nullptr, report);
    }

    // The path of the directory of the deepest level.
    path deepest_directory() const {
        if (levels.size() == 1)
            return root;
        return text_prefix(entry, levels.back().base - 1);
    }

    // Makes the walk stand on the entry of the directory of levels[i] (not
    // the root) again, as it was when it was entered, and gives up that
    // level and every one below it.
    void stand_on(std::size_t i) noexcept {
        const level& lv = levels[i];
        entry.m_path.m_text.resize(lv.base - 1);
        entry.m_known = lv.known;
        entry.m_type = lv.type;
        entry.m_status = lv.status;
        entry.m_symlink_status = lv.symlink_status;
        levels.truncate(i);
        entry.m_depth = i - 1;
        entry.m_dir_fd = levels.back().fd;
        entry.m_name_pos = levels.back().base;
        decided = true;
        skip = false;
    }

    // The one place the walk climbs back: leaves the deepest level, its
    // entries all read or its reading failed, and stands on that
    // directory's entry again, so that the next increment goes on after it.
    // The level above, when its descriptor was given up, is opened again
    // through ".." of the one left; climb_err says when that failed. False
    // when the level left was the root.
    bool leave_level() noexcept {
        if (levels.size() == 1) {
            levels.truncate(0);
            first_open = 0;
            entry.m_dir_fd = -1; // a copy of the iterator may still ask it
            return false;
        }
        const std::size_t up = levels.size() - 2;
        climb_err = 0;
        // The ".." of a directory entered through a link is the target's
        // parent: the way by names is taken then.
        if (!levels[up].open() && levels.back().type != file_type::symlink)
            climb_err = sys::reopen_level(levels[up], levels.back().fd, "..", false);
        stand_on(up + 1);
        if (first_open > up)
            first_open = up;
        return true;
    }

    // The report of a directory that is not where the walk left it.
    static void moved(error& err, const path& p, const char* what) {
        sys::fail(err, incr_who, p, what, library_detected_failure);
    }

    // Opens the deepest level again when climbing back could not: the root
    // by its path, then each directory by its name in the one above, every
    // one checked to be the directory the walk recorded. A directory that
    // cannot be opened so, or is another one now, is left with everything
    // below it: the walk stands on its entry and reports it (at the root,
    // the walk ends). A directory reached through ".." that was another one
    // is reported once the way by names has led back to it. Reports go into
    // report.
    void reopen_from_root(error& report) {
        const std::size_t deepest = levels.size() - 1;
        // A walk started from a directory handle names its root relative to
        // the handle's directory (the empty name: that directory itself).
        const int root_dir = beneath.valid() ? beneath.get() : AT_FDCWD;
        int err = sys::with_name(root, EINVAL, [&](const char* name) {
            return sys::reopen_level(levels[0], root_dir, *name != '\0' ? name : ".", true);
        });
        std::size_t k = 0;
        while (err == 0 && k < deepest) {
            ++k;
            const std::string& text = entry.m_path.m_text;
            const std::size_t from = levels[k - 1].base;
            const std::string name = text.substr(from, levels[k].base - 1 - from);
            err =
                sys::reopen_level(levels[k], levels[k - 1].fd, name.c_str(), options.follow_links);
            if (err == 0)
                sys::give_up(levels[k - 1], sys::read_mode::in_place); // its entries are kept
        }
        const int climbed = climb_err;
        climb_err = 0;
        if (err == 0) {
            first_open = deepest;
            entry.m_dir_fd = levels.back().fd; // the entry stands in it
            if (climbed == sys::moved_away)
                moved(report, deepest_directory(),
                      "a directory below it was moved away during the walk");
            return;
        }
        if (k == 0) {
            levels.truncate(0);
            first_open = 0;
            entry.m_dir_fd = -1;
            root_failed = true;
        } else {
            stand_on(k);
            first_open = k - 1;
        }
        const path& p = k == 0 ? root : entry.m_path;
        if (err == sys::moved_away)
            return moved(report, p, sys::moved_here);
        sys::fail(report, incr_who, p, err);
    }

    // Moves to the next entry, leaving the levels that are done. True when
    // there is one, false at the end of the walk or after a failure, which
    // is reported into report (its path is built before the failed level is
    // left, and the level is left even when that path cannot be built).
    bool next(error& report) {
        while (!levels.empty()) {
            if (!levels.back().open()) {
                reopen_from_root(report);
                if (report)
                    return false;
            }
            level& lv = levels.back();
            struct dirent rec; // written to for entries kept in memory only
            const struct dirent* got = nullptr;
            if (const int err = sys::read_level_entry(lv, sys::read_mode::in_place, rec, got)) {
                try {
                    sys::fail(report, incr_who, deepest_directory(), err);
                } catch (const std::bad_alloc&) {
                    sys::no_memory(report);
                }
                root_failed = !leave_level();
                return false;
            }
            if (got != nullptr) {
                place(entry, *got, lv.base, levels.size() - 1, lv.fd);
                if (beneath.valid())
                    entry.m_known |= beneath_walk;
                decided = false;
                skip = false;
                return true;
            }
            if (!leave_level())
                return false;
        }
        entry.m_dir_fd = -1; // a copy of the iterator may still ask it
        return false;
    }
};

// The walk is built aside and handed to state only once it stands on its
// first entry, so that a failure leaves state empty: the end iterator.
const directory_entry* walk_init(std::shared_ptr<walk_imp>& state, const path& root,
                                 const walk_options& options, error& err) noexcept {
    state.reset();
    err.clear();
    try {
        std::shared_ptr<walk_imp> imp = std::make_shared<walk_imp>(root, options);
        imp->open_root(err);
        if (err)
            return nullptr;
        const directory_entry* const entry = &imp->entry;
        std::shared_ptr<walk_imp> held = imp;
        walk_increment(held, err);
        if (err)
            return nullptr;
        state = std::move(held); // empty when the root has no entries
        return entry;
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
        return nullptr;
    }
}

const directory_entry* walk_init(std::shared_ptr<walk_imp>& state, const path& root,
                                 const walk_options& options) {
    return sys::raising([&](error& err) { return walk_init(state, root, options, err); });
}

} // namespace detail

namespace sys {

const directory_entry* walk_beneath(std::shared_ptr<detail::walk_imp>& state, unique_fd& base,
                                    unique_fd& root_fd, const path& root,
                                    const walk_options& options) {
    state = std::make_shared<detail::walk_imp>(root, options);
    const directory_entry* const entry = &state->entry;
    state->beneath.reset(base.release());
    error err;
    state->start(root_fd, err);
    if (!err)
        detail::walk_increment(state, err);
    if (err)
        sys::raise(err);
    return entry;
}

} // namespace sys

namespace detail {

// A failure to enter the current entry leaves the walk standing on it (the
// next increment goes on after it); a failed read leaves the walk on the
// directory that failed, or at its end for the root.
void walk_increment(std::shared_ptr<walk_imp>& state, error& err) noexcept {
    err.clear();
    walk_imp& imp = *state;
    if (imp.levels.empty()) { // a copy of an iterator that reached the end
        state.reset();
        return;
    }
    try {
        if (!imp.decided) {
            imp.decided = true; // a failure to enter is reported once
            if (imp.may_enter()) {
                imp.descend(err);
                if (err)
                    return;
            }
        }
        const bool more = imp.next(err);
        if (err) {
            if (imp.root_failed)
                state.reset(); // the root could not be read on: the walk is over
            return;
        }
        if (!more)
            state.reset(); // this iterator only; other holders keep the record
    } catch (const std::bad_alloc&) {
        sys::no_memory(err);
    }
}

void walk_increment(std::shared_ptr<walk_imp>& state) {
    sys::raising([&](error& err) { walk_increment(state, err); });
}

void walk_skip_children(const std::shared_ptr<walk_imp>& state) {
    state->skip = true;
}

// What the parallel walk shares with this one (walk_entry.hpp).
void walk_place(directory_entry& e, const struct dirent& rec, std::size_t base, std::size_t depth,
                int dir_fd) {
    walk_imp::place(e, rec, base, depth, dir_fd);
}

void walk_place_name(directory_entry& e, const std::string& name, std::size_t base) {
    walk_imp::place_name(e, name.data(), name.size(), base);
}

void walk_start(directory_entry& e, const path& root) {
    walk_imp::start(e, root);
}

std::size_t walk_entries_base(const path& root) {
    return walk_imp::entries_base(root);
}

path walk_text_prefix(const directory_entry& e, std::size_t len) {
    return walk_imp::text_prefix(e, len);
}

int walk_type_of(const directory_entry& e) noexcept {
    return walk_imp::type_of(e);
}

int walk_status_of(const directory_entry& e) noexcept {
    return walk_imp::status_of(e);
}

} // namespace detail

namespace sys {

int entry_directory(const directory_entry& e) noexcept {
    return detail::walk_imp::directory_of(e);
}

const char* entry_name(const directory_entry& e) noexcept {
    return detail::walk_imp::name_of(e);
}

} // namespace sys

file_type directory_entry::read_type(error& err) const noexcept {
    if (const int e = detail::walk_imp::type_of(*this)) {
        sys::fail(err, sys::who::symlink_status, m_path, e);
        return file_type::not_found;
    }
    err.clear();
    return m_type;
}

file_status directory_entry::read_status(error& err) const noexcept {
    const int e = detail::walk_imp::status_of(*this);
    if (e == EXDEV) { // only a resolution beneath a walk's directory answers so
        fail_outside(err, sys::who::status, m_path);
        return file_status();
    }
    if (e != 0) {
        sys::fail(err, sys::who::status, m_path, e);
        return file_status();
    }
    err.clear();
    return m_status;
}

file_status directory_entry::read_symlink_status(error& err) const noexcept {
    if (const int e = detail::walk_imp::symlink_status_of(*this)) {
        sys::fail(err, sys::who::symlink_status, m_path, e);
        return file_status();
    }
    err.clear();
    return m_symlink_status;
}

file_type directory_entry::read_type() const {
    return sys::raising([&](error& err) { return read_type(err); });
}

file_status directory_entry::read_status() const {
    return sys::raising([&](error& err) { return read_status(err); });
}

file_status directory_entry::read_symlink_status() const {
    return sys::raising([&](error& err) { return read_symlink_status(err); });
}

} // namespace filesystem
} // namespace ketra
