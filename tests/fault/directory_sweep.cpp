// The system-call sweep of directory handles: opening one, and members that
// resolve a name beneath it and then act, with the kernel's resolver and
// with the library's own (forced by an openat2 that answers ENOSYS, which
// the library remembers). The tests these cases join live in
// syscall_sweep.cpp.

#include "fault_injection.hpp"
#include "filesystem/directory.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::answer;
using sweep::as_success;
using sweep::basic_tree;
using sweep::case_name;
using sweep::expectation;
using sweep::failure;
using sweep::op_case;
using sweep::outcome;
using sweep::P;
using sweep::SyscallSweep;
using sweep::thrown;
using test_support::make_dir;

namespace {

// root/a/b/c/d/f ("deep"), root/l -> a/b (a link the fallback reads), and
// the basic tree.
void deep_tree(const std::string& root) {
    basic_tree(root);
    make_dir(root + "/a");
    make_dir(root + "/a/b");
    make_dir(root + "/a/b/c");
    make_dir(root + "/a/b/c/d");
    sweep::file(root + "/a/b/c/d/f", "deep");
    test_support::make_symlink("a/b", root + "/l");
}

// The same, with the library's own resolver in force from here on in this
// process: one openat2 answers ENOSYS.
void deep_tree_fallback(const std::string& root) {
    deep_tree(root);
    fault::plan missing;
    missing.no_openat2 = true;
    const fault::armed armed(missing);
    fs::error err;
    fs::directory(P(root), err).exists(P("a"), err);
}

// One member of a handle on the fixture root.
struct member_spec {
    const char* name;
    const char* op;          // the member's name in who strings
    std::string first, then; // the names it is given (then: "" for one)
    std::function<std::string(const fs::directory&)> call;
    std::string success;
    // The calls of the acting step, after the resolution; their failure is
    // the member's, with the state unchanged.
    std::set<std::string> acting;
    // A missing entry found while resolving is this answer, not a failure.
    const char* not_found_answer = nullptr;
};

// What a void member's error& form answers.
std::string done_unless(const fs::error& err) {
    return err ? std::string() : std::string("done");
}

// The rules of every such member: the handle's own open fails as its
// constructor's; a failing openat2 that leaves the resolution to the
// library's own (EAGAIN once, EPERM) changes nothing in the end; any other
// failure while resolving (the openat2, or the fallback's opens, status
// calls and link reads) or acting is the member's failure, a refusal
// classified outside_directory; a failing close changes nothing.
std::function<std::optional<expectation>(const failure&, const std::string&)>
member_rules(const member_spec& m) {
    return [m](const failure& f, const std::string& root) -> std::optional<expectation> {
        const std::string who = std::string("directory::") + m.op;
        // The text of a link is named as it is; every other name from root.
        const std::string first =
            m.op == std::string("create_symlink_text") ? m.first : root + "/" + m.first;
        const auto failed = [&](int e) {
            return m.then.empty() ? thrown(who, first, e)
                                  : thrown(who, first, root + "/" + m.then, e);
        };
        const expectation goes_on{answer(m.success), as_success};
        if (f.fn == "open" && f.rel == ".")
            return expectation{thrown("directory::open", root, f.err)};
        if (f.fn == "close")
            return goes_on;
        if (f.fn == "openat2" && (f.err == EAGAIN || f.err == EPERM))
            return goes_on;
        const bool resolving = f.fn == "openat2" || f.fn == "openat" || f.fn == "fstat" ||
                               f.fn == "fstatat" || f.fn == "readlinkat" || f.fn == "fstatfs";
        if (resolving && m.acting.count(f.fn) == 0) {
            // The library's own resolver finds a link by the failure of a
            // directory open of it: that failure is what the system says.
            if (f.fn == "openat" && f.rel == "l" && f.err == ENOTDIR)
                return goes_on;
            if (m.not_found_answer != nullptr && sweep::is_errno(f.err, {ENOENT, ENOTDIR}))
                return expectation{answer(m.not_found_answer)};
            outcome o = failed(f.err);
            if (f.err == EXDEV) // only a resolver's refusal answers so
                o.code = fs::outside_directory;
            return expectation{o};
        }
        if (m.acting.count(f.fn) != 0) {
            const std::string op = m.op;
            if (f.fn == "read" && f.err == EINTR) // a read that moved nothing is made again
                return goes_on;
            if (m.not_found_answer != nullptr && sweep::is_errno(f.err, {ENOENT, ENOTDIR}))
                return expectation{answer(m.not_found_answer)};
            // A rename the file system cannot make without replacing is made
            // after a test instead.
            if (f.fn == "renameat2" && sweep::is_errno(f.err, {EINVAL, ENOSYS}))
                return goes_on;
            if (op == "remove" && f.err == EEXIST)
                return expectation{failed(ENOTEMPTY)};
            // An entry said to be there, which is not when looked at.
            if (op == "create_directory" && f.err == EEXIST)
                return expectation{failed(ENOENT)};
            return expectation{failed(f.err)};
        }
        return std::nullopt;
    };
}

std::vector<op_case> directory_cases() {
    const std::vector<member_spec> members = {
        {"status",
         "status",
         "a/b/c/d/f",
         "",
         [](const fs::directory& d) { return std::to_string(d.status(P("a/b/c/d/f")).size()); },
         "4",
         {},
         "0"},
        {"status_through_link",
         "status",
         "l/c/d/f",
         "",
         [](const fs::directory& d) { return std::to_string(d.status(P("l/c/d/f")).size()); },
         "4",
         {},
         "0"},
        {"symlink_status",
         "symlink_status",
         "a/b/c/d/f",
         "",
         [](const fs::directory& d) {
             return std::to_string(d.symlink_status(P("a/b/c/d/f")).size());
         },
         "4",
         {"fstatat"},
         "0"},
        {"read_file",
         "read_file",
         "l/c/d/f",
         "",
         [](const fs::directory& d) { return d.read_file(P("l/c/d/f")); },
         "deep",
         {"fcntl", "read"}},
        {"remove",
         "remove",
         "a/b/c/d/f",
         "",
         [](const fs::directory& d) { return sweep::text(d.remove(P("a/b/c/d/f"))); },
         "true",
         {"unlinkat"},
         "false"},
        {"rename",
         "rename",
         "a/b/c/d/f",
         "l/moved",
         [](const fs::directory& d) {
             d.rename(P("a/b/c/d/f"), P("l/moved"));
             return std::string("done");
         },
         "done",
         {"renameat2", "renameat"}},
        {"create_directory",
         "create_directory",
         "l/c/new",
         "",
         [](const fs::directory& d) { return sweep::text(d.create_directory(P("l/c/new"))); },
         "true",
         {"mkdirat"}},
        {"create_symlink_text",
         "create_symlink_text",
         "file",
         "l/new",
         [](const fs::directory& d) {
             d.create_symlink_text("file", P("l/new"));
             return std::string("done");
         },
         "done",
         {"symlinkat"}},
        {"read_symlink_text",
         "read_symlink_text",
         "l",
         "",
         [](const fs::directory& d) { return d.read_symlink_text(P("l")); },
         "a/b",
         {"readlinkat"}},
        {"create_hard_link",
         "create_hard_link",
         "file",
         "l/hard",
         [](const fs::directory& d) {
             d.create_hard_link(P("file"), P("l/hard"));
             return std::string("done");
         },
         "done",
         {"linkat"}},
        {"permissions",
         "permissions",
         "l/c/d/f",
         "",
         [](const fs::directory& d) {
             d.permissions(P("l/c/d/f"), 0600);
             return std::string("done");
         },
         "done",
         {"fchmodat2"}},
        {"last_write_time_ns",
         "last_write_time_ns",
         "l/c/d/f",
         "",
         [](const fs::directory& d) {
             d.last_write_time_ns(P("l/c/d/f"), 5);
             return std::string("done");
         },
         "done",
         {"utimensat"}},
    };
    using D = const fs::directory&;
    using E = fs::error&;
    const std::map<std::string, std::pair<std::function<std::string(D, E)>, std::string>>
        err_forms = {
            {"status",
             {[](D d, E e) { return std::to_string(d.status(P("a/b/c/d/f"), e).size()); }, "0"}},
            {"status_through_link",
             {[](D d, E e) { return std::to_string(d.status(P("l/c/d/f"), e).size()); }, "0"}},
            {"symlink_status",
             {[](D d, E e) { return std::to_string(d.symlink_status(P("a/b/c/d/f"), e).size()); },
              "0"}},
            {"read_file", {[](D d, E e) { return d.read_file(P("l/c/d/f"), e); }, ""}},
            {"remove",
             {[](D d, E e) { return sweep::text(d.remove(P("a/b/c/d/f"), e)); }, "false"}},
            {"rename",
             {[](D d, E e) {
                  d.rename(P("a/b/c/d/f"), P("l/moved"), e);
                  return done_unless(e);
              },
              ""}},
            {"create_directory",
             {[](D d, E e) { return sweep::text(d.create_directory(P("l/c/new"), e)); }, "false"}},
            {"create_symlink_text",
             {[](D d, E e) {
                  d.create_symlink_text("file", P("l/new"), e);
                  return done_unless(e);
              },
              ""}},
            {"read_symlink_text", {[](D d, E e) { return d.read_symlink_text(P("l"), e); }, ""}},
            {"create_hard_link",
             {[](D d, E e) {
                  d.create_hard_link(P("file"), P("l/hard"), e);
                  return done_unless(e);
              },
              ""}},
            {"permissions",
             {[](D d, E e) {
                  d.permissions(P("l/c/d/f"), 0600, e);
                  return done_unless(e);
              },
              ""}},
            {"last_write_time_ns",
             {[](D d, E e) {
                  d.last_write_time_ns(P("l/c/d/f"), 5, e);
                  return done_unless(e);
              },
              ""}},
        };
    std::vector<op_case> v;
    for (const bool fallback : {false, true})
        for (const member_spec& m : members) {
            op_case c{};
            static std::deque<std::string> names; // the cases keep their names' text
            names.push_back(std::string("directory_") + m.name + (fallback ? "_fallback" : ""));
            c.name = names.back().c_str();
            c.setup = fallback ? deep_tree_fallback : deep_tree;
            const auto call = m.call;
            c.call = [call](const std::string& root) { return call(fs::directory(P(root))); };
            c.success = m.success;
            c.expect = member_rules(m);
            const auto form = err_forms.at(m.name);
            const auto call_err = form.first;
            c.call_err = [call_err, form](const std::string& root, fs::error& err) {
                const fs::directory d(P(root), err);
                return err ? form.second : call_err(d, err);
            };
            c.failed_answer = form.second;
            v.push_back(c);
        }
    return v;
}

// copy_file("file", "copy") through a handle, one byte per transfer, as the
// free copy_file's case: resolving and opening the source and creating the
// target fail as the member; a failed transfer leaves the bytes moved so
// far; a transfer interrupted before it moved anything, and a kernel that
// declines, go on. With the kernel's resolver the first close is the path
// descriptor's that named the source (the library's own opens the source
// once, after looking at its name); the next two are the copy's own, whose
// failures are reported; the last is the handle's.
op_case handle_copy_case(bool fallback) {
    op_case c{};
    c.name = fallback ? "directory_copy_file_fallback" : "directory_copy_file";
    c.setup = fallback ? deep_tree_fallback : deep_tree;
    c.call = [](const std::string& root) {
        fs::directory(P(root)).copy_file(P("file"), P("copy"));
        return std::string("done");
    };
    c.success = "done";
    c.call_err = [](const std::string& root, fs::error& err) {
        const fs::directory d(P(root), err);
        if (!err)
            d.copy_file(P("file"), P("copy"), err);
        return done_unless(err);
    };
    c.short_writes = true;
    c.done = sweep::partial_copy(5);
    c.expect = [fallback](const failure& f, const std::string& root) -> std::optional<expectation> {
        expectation e{thrown("directory::copy_file", root + "/file", root + "/copy", f.err)};
        const expectation goes_on{answer("done"), sweep::partial_copy(5)};
        if (f.fn == "open" && f.rel == ".")
            return expectation{thrown("directory::open", root, f.err)};
        if (f.fn == "openat2" && sweep::is_errno(f.err, {EAGAIN, EPERM}))
            return goes_on;
        if (f.fn == "openat2") {
            if (f.err == EXDEV)
                e.result.code = fs::outside_directory;
            return e;
        }
        // The library's own resolver looks at the source's name and opens
        // it, with no link followed at the end.
        if (f.fn == "fstatat" || (f.fn == "openat" && f.rel == "file"))
            return e;
        if (f.fn == "fstat" || f.fn == "fcntl" || (f.fn == "openat" && f.rel == "copy"))
            return e;
        if (sweep::is_transfer(f.fn) && f.err == EINTR)
            return goes_on;
        if (f.fn == "copy_file_range" && sweep::kernel_declines(f.err))
            return goes_on;
        std::size_t bytes = 5;
        if (f.fn == "copy_file_range" || f.fn == "write")
            bytes = static_cast<std::size_t>(f.nth) - 1;
        else if (f.fn == "read")
            bytes = f.nth == 1 ? 0 : 5;
        else if (f.fn == "close" && f.nth == 1 && !fallback)
            return goes_on;
        else if (f.fn == "close" && f.nth > (fallback ? 2 : 3))
            return goes_on; // the handle's own, as it goes
        else if (f.fn != "close")
            return std::nullopt;
        e.state = sweep::partial_copy(bytes);
        return e;
    };
    return c;
}

// remove_all(name) through a handle, name leading to dir, which holds x:
// "dir", or "a/../dir", whose parent the library's own resolver reaches
// first (with a descriptor of a, released once ".." leaves it); the one
// look at dir, then the tree remover the free remove_all uses, started from
// the handle; each of its failures is the member's, naming the entry that
// failed as reached from path() / name, with the number of the call that
// failed. What was removed before stays removed.
op_case handle_remove_all_case(bool fallback, bool climbing) {
    op_case c{};
    static std::deque<std::string> names; // the cases keep their names' text
    names.push_back(std::string("directory_remove_all") + (climbing ? "_climbing" : "") +
                    (fallback ? "_fallback" : ""));
    c.name = names.back().c_str();
    c.setup = fallback ? deep_tree_fallback : deep_tree;
    const std::string name = climbing ? "a/../dir" : "dir";
    c.call = [name](const std::string& root) {
        return std::to_string(fs::directory(P(root)).remove_all(P(name)));
    };
    c.call_err = [name](const std::string& root, fs::error& err) {
        const fs::directory d(P(root), err);
        return err ? std::string("0") : std::to_string(d.remove_all(P(name), err));
    };
    c.failed_answer = "0";
    c.success = "2";
    c.expect = [name](const failure& f, const std::string& root) -> std::optional<expectation> {
        const std::string dir = root + "/" + name;
        const std::string real = root + "/dir"; // what a listing reads
        const auto failed = [](const std::string& p, int e) {
            return thrown("directory::remove_all", p, e);
        };
        // Resolving the parent of a climbing name: a, then "..".
        if (f.fn == "openat" && f.rel == "a") {
            if (sweep::is_errno(f.err, {ENOENT, ENOTDIR})) // no such parent: nothing to remove
                return expectation{answer("0")};
            return expectation{failed(dir, f.err)};
        }
        // A directory still not empty may be reported either way.
        const auto removal = [](int e) { return e == EEXIST ? ENOTEMPTY : e; };
        const expectation goes_on{answer("2"), as_success};
        if (f.fn == "open" && f.rel == ".")
            return expectation{thrown("directory::open", root, f.err)};
        // A budget of descriptors not read is the default one.
        if (f.fn == "close" || f.fn == "sysconf" || f.fn == "closedir" || f.fn == "getrlimit")
            return goes_on;
        if (f.fn == "fstatat" && f.rel == "dir") {
            if (sweep::is_errno(f.err, {ENOENT, ENOTDIR}))
                return expectation{answer("0")};
            return expectation{failed(dir, f.err)};
        }
        if (f.fn == "openat" && f.rel == "dir") {
            // Taken for something else, found to be a directory after all
            // when it cannot be unlinked, and opened again.
            if (sweep::is_errno(f.err, {ELOOP, ENOTDIR}))
                return goes_on;
            if (f.err == ENOENT) // gone: nothing to remove
                return expectation{answer("0")};
            return expectation{failed(dir, f.err)};
        }
        if (f.fn == "fdopendir")
            return expectation{failed(dir, f.err)};
        if (sweep::is_read(f.fn))
            return expectation{failed(dir + "/" + sweep::name_after(real, f.nth - 1), f.err),
                               sweep::subset_of_before};
        if (f.fn == "unlinkat" && f.rel == "x") {
            if (f.err == EISDIR) // taken for a directory, found not to be one
                return goes_on;
            if (f.err == ENOENT) // taken for removed by another: dir still holds it
                return expectation{failed(dir, ENOTEMPTY)};
            return expectation{failed(dir + "/x", removal(f.err))};
        }
        if (f.fn == "unlinkat" && f.rel == "dir") {
            if (f.err == ENOENT) // taken for removed by another: not counted
                return expectation{answer("1"), sweep::subset_of_before};
            return expectation{failed(dir, removal(f.err)), sweep::subset_of_before};
        }
        return std::nullopt;
    };
    return c;
}

// walk("dir") through a handle, dir holding x: the root resolved beneath
// the handle and opened, a descriptor of the handle's directory kept by the
// walk, then the walk's own reads, whose failures name the directory read,
// relative to the handle as the walk's paths are.
op_case handle_walk_case(bool fallback) {
    op_case c{};
    c.name = fallback ? "directory_walk_fallback" : "directory_walk";
    c.setup = fallback ? deep_tree_fallback : deep_tree;
    c.call = [](const std::string& root) {
        std::string out;
        for (const fs::directory_entry& e : fs::directory(P(root)).walk(P("dir")))
            out += e.path().string() + ";";
        return out;
    };
    c.success = "dir/x;";
    c.expect = [](const failure& f, const std::string& root) -> std::optional<expectation> {
        const expectation goes_on{answer("dir/x;"), as_success};
        const auto failed = [&](int e) {
            outcome o = thrown("directory::walk", root + "/dir", e);
            if (e == EXDEV)
                o.code = fs::outside_directory;
            return expectation{o};
        };
        if (f.fn == "open" && f.rel == ".")
            return expectation{thrown("directory::open", root, f.err)};
        if (f.fn == "close" || f.fn == "closedir" || f.fn == "getrlimit")
            return goes_on;
        if (f.fn == "openat2" && sweep::is_errno(f.err, {EAGAIN, EPERM}))
            return goes_on;
        // The library's own resolver opens dir with no link followed.
        if (f.fn == "openat2" || (f.fn == "openat" && f.rel == "dir") || f.fn == "fcntl" ||
            f.fn == "fdopendir")
            return failed(f.err);
        if (sweep::is_read(f.fn))
            return expectation{thrown("recursive_directory_iterator::operator++", "dir", f.err)};
        return std::nullopt;
    };
    return c;
}

// write_file_atomic of "new content" through a handle, at a name whose
// parent is reached through the link l: as a new entry (no_replace) or onto
// the deep file (replace). A failure while resolving, or before the
// publishing call, leaves everything as it was; a step that has another way
// (an unnamed file, a directory that cannot be read, a random source, a
// no-replace rename) or is tried again changes nothing in the end; a
// failure after the publishing call (flushing the directory, closing the
// staged file or directory) is reported with the new file in place; the
// descriptors of the resolution and of the handle are released unreported.
// Each failure is the member's, naming path() / name, with the errno of the
// call that failed.
struct handle_publishing {
    const char* name;
    fs::publish how;
    const char* to;   // relative to the handle
    const char* real; // the same entry with no link on the way
    bool fallback;
    bool named; // the file system offers no unnamed files
};

op_case handle_publish_case(const handle_publishing& p) {
    op_case c{};
    c.name = p.name;
    c.setup = p.fallback ? deep_tree_fallback : deep_tree;
    const std::string content = "new content";
    c.call = [p, content](const std::string& root) {
        fs::directory(P(root)).write_file_atomic(P(p.to), content, p.how);
        return std::string("done");
    };
    c.call_err = [p, content](const std::string& root, fs::error& err) {
        const fs::directory d(P(root), err);
        if (!err)
            d.write_file_atomic(P(p.to), content, p.how, err);
        return done_unless(err);
    };
    c.success = "done";
    const std::string to = p.real;
    const sweep::state_check published = [to, content](const sweep::snapshot& before,
                                                       const sweep::snapshot& after,
                                                       const sweep::snapshot&) {
        return sweep::holds(before, after, "/" + to, 0666, content);
    };
    c.done = published;
    c.no_unnamed_files = p.named;
    c.expect = [p, published](const failure& f,
                              const std::string& root) -> std::optional<expectation> {
        const auto failed_with = [&](int e) {
            return thrown("directory::write_file_atomic", root + "/" + p.to, e);
        };
        const expectation failed{failed_with(f.err)};
        const expectation late{failed_with(f.err), published};
        const expectation goes_on{answer("done"), published};
        const bool proc_entry =
            !f.rel.empty() && f.rel.find_first_not_of("0123456789") == std::string::npos;
        if (f.fn == "open" && f.rel == ".")
            return expectation{thrown("directory::open", root, f.err)};
        // Resolving the parent, l/c/d.
        if (f.fn == "openat2") {
            if (sweep::is_errno(f.err, {EAGAIN, EPERM}))
                return goes_on;
            expectation e = failed;
            if (f.err == EXDEV)
                e.result.code = fs::outside_directory;
            return e;
        }
        if (f.fn == "openat" && f.rel == "l" && f.err == ENOTDIR)
            return goes_on; // how the library's own resolver finds the link
        if ((f.fn == "openat" || f.fn == "fstatat" || f.fn == "readlinkat") &&
            (f.rel == "l" || f.rel == "a" || f.rel == "b" || f.rel == "c" || f.rel == "d"))
            return failed;
        if (p.fallback && f.fn == "fstatfs" && f.nth == 1) // is the link's directory procfs
            return failed;
        // The directory reached, opened for reading; where it cannot be
        // read, it is used as reached, unflushed.
        if (f.fn == "openat" && f.rel == "." && f.nth == 1)
            return f.err == EACCES ? goes_on : failed;
        if (f.fn == "openat" && f.rel == ".") // the unnamed file
            return sweep::is_errno(f.err, {EOPNOTSUPP, EISDIR, EINVAL}) ? goes_on : failed;
        if ((f.fn == "open" && f.rel == "/proc/thread-self/fd") || f.fn == "fstatfs" ||
            f.fn == "fstat" || (f.fn == "fstatat" && proc_entry) || f.fn == "getrandom")
            return goes_on;
        if (f.fn == "openat") // a named file, created exclusively
            return f.err == EEXIST ? goes_on : failed;
        if (f.fn == "write")
            return f.err == EINTR ? goes_on : failed;
        if (f.fn == "fsync")
            return f.nth == 1 ? failed : late;
        if (f.fn == "linkat" && p.how == fs::publish::replace && proc_entry)
            return f.err == EEXIST ? goes_on : failed; // to a temporary name
        if (f.fn == "renameat2" && sweep::is_errno(f.err, {EINVAL, ENOSYS}))
            return goes_on;
        if (f.fn == "linkat" || f.fn == "renameat" || f.fn == "renameat2") // publishing
            return failed;
        if (f.fn == "close") {
            // The library's own resolver releases a, b and c once it holds
            // d. A named file is closed before it is published; after
            // publishing, the staging closes the /proc table and the
            // unnamed file, then the directory it opened (reported); last
            // the parent reached and the handle are released, unreported.
            const int resolving = p.fallback ? 3 : 0;
            const int staging = p.named ? 1 : 0;
            const int reported = p.named ? 1 : 3;
            if (f.nth <= resolving)
                return goes_on;
            if (f.nth <= resolving + staging)
                return failed;
            if (f.nth <= resolving + staging + reported)
                return late;
            return goes_on;
        }
        return std::nullopt;
    };
    return c;
}

std::vector<op_case> all_directory_cases() {
    std::vector<op_case> v = directory_cases();
    for (const bool fallback : {false, true}) {
        v.push_back(handle_copy_case(fallback));
        v.push_back(handle_remove_all_case(fallback, false));
        // The kernel's resolver may answer EAGAIN to a name holding ".."
        // whenever anything is renamed meanwhile anywhere, and is then asked
        // again: the calls of one run need not be those of the next.
        if (fallback)
            v.push_back(handle_remove_all_case(fallback, true));
        v.push_back(handle_walk_case(fallback));
    }
    static std::deque<std::string> names; // the cases keep their names' text
    for (const bool fallback : {false, true})
        for (const bool named : {false, true})
            for (const bool replace : {false, true}) {
                names.push_back(std::string("directory_write_file_atomic") +
                                (named ? "_named" : "") + (replace ? "_replace" : "") +
                                (fallback ? "_fallback" : ""));
                v.push_back(handle_publish_case(
                    {names.back().c_str(), replace ? fs::publish::replace : fs::publish::no_replace,
                     replace ? "l/c/d/f" : "l/c/d/new", replace ? "a/b/c/d/f" : "a/b/c/d/new",
                     fallback, named}));
            }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Directory, SyscallSweep, ::testing::ValuesIn(all_directory_cases()),
                         case_name);

} // namespace
