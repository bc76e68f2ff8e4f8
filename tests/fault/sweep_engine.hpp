// The engine of the system-call sweeps: what one case of an operation is,
// what the failure of one of its calls looks like to its rules, the
// parameterised suite that makes every call of every case fail in turn, and
// the helpers that more than one family of cases uses. The suite's tests live
// in syscall_sweep.cpp; each family's file (status_queries_sweep.cpp,
// remove_all_sweep.cpp, ...) adds its cases with INSTANTIATE_TEST_SUITE_P,
// named by case_name, beside the other fault tests of its topic.
#ifndef KETRA_FS_SWEEP_ENGINE_HPP
#define KETRA_FS_SWEEP_ENGINE_HPP

#include "fault_injection.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sweep {

// The failing call as an operation's rules see it.
struct failure {
    std::string fn;  // "stat", "mkdir", ...
    std::string rel; // its path argument relative to the fixture root ("." for the root)
    int nth;         // how many calls of this fn with this argument came before, plus one
    int err;
};

using state_check =
    std::function<bool(const snapshot& before, const snapshot& after, const snapshot& success)>;

inline bool unchanged(const snapshot& before, const snapshot& after, const snapshot&) {
    return after == before;
}
inline bool as_success(const snapshot&, const snapshot& after, const snapshot& success) {
    return after == success;
}

struct expectation {
    outcome result;
    state_check state = unchanged;
};

struct op_case {
    const char* name;
    std::function<void(const std::string& root)> setup;
    std::function<std::string(const std::string& root)> call;
    std::string success; // the answer with no failure
    // What the failure of one call gives; nullopt for a call the operation
    // has no business making.
    std::function<std::optional<expectation>(const failure&, const std::string& root)> expect;
    bool short_writes = false;  // writes move one byte per call
    state_check done = nullptr; // what the clean run must leave, where it matters here
    bool unknown_types = false; // directory reads do not tell entry types
    bool plain_readdir = false; // the system offers no thread-safe functions
    // Every call of this function fails with always_err (not counted as failed).
    const char* always_fail = nullptr;
    int always_err = 0;
    bool no_unnamed_files = false; // the file system offers no unnamed files
    // The operation's non-throwing form, where it has one: the same call with
    // err as its error&, giving the answer in text as call does (and
    // failed_answer, the text of the default answer, when it fails). Every
    // test runs it beside call and holds it to the same expectations, its
    // failure held in err standing for the exception.
    std::function<std::string(const std::string& root, fs::error& err)> call_err = nullptr;
    std::string failed_answer = "";
};

// The forms a case is run in: false for the throwing one, true for the
// error& form where the case gives it.
inline std::vector<bool> forms(const op_case& c) {
    if (c.call_err)
        return {false, true};
    return {false};
}

inline const char* form_name(bool err_form) {
    return err_form ? "the error& form" : "the throwing form";
}

// Runs one form of the case on the fixture at root and describes what it did;
// after, when given, runs as soon as the call returns or throws.
inline outcome run_form(const op_case& c, bool err_form, const std::string& root,
                        const std::function<void()>& after = nullptr) {
    struct on_return {
        const std::function<void()>& f;
        ~on_return() {
            if (f)
                f();
        }
    };
    if (!err_form)
        return run([&] {
            const on_return back{after};
            return c.call(root);
        });
    return run_err(
        [&](fs::error& err) {
            const on_return back{after};
            return c.call_err(root, err);
        },
        c.failed_answer);
}

// Makes err hold what an error& form holds for memory running out (ENOMEM
// without texts): for a case's own work around the call, which, where it
// runs out of memory, ends the case as the error& form itself would.
inline void hold_no_memory(fs::error& err) {
    err = fs::error(fs::filesystem_error(std::string(), fs::path(), ENOMEM));
}

// Whether o is what an error& form holds for an allocation that failed
// outside the building of a report: ENOMEM without texts, where the
// throwing form lets std::bad_alloc out.
inline bool is_no_memory(const outcome& o) {
    return o.kind == outcome::fs_error && o.who.empty() && o.sys == ENOMEM &&
           o.code == fs::no_memory;
}

// The plan of every run of a case, before any failure is added. Every
// descriptor the case hands to a call is checked to be close-on-exec.
inline fault::plan base_plan(const op_case& c) {
    fault::plan plan;
    plan.short_writes = c.short_writes;
    plan.unknown_types = c.unknown_types;
    if (c.plain_readdir) {
        plan.always_fail = "sysconf";
        plan.always_err = EINVAL;
    }
    if (c.always_fail != nullptr) {
        plan.always_fail = c.always_fail;
        plan.always_err = c.always_err;
    }
    plan.no_unnamed_files = c.no_unnamed_files;
    plan.check_cloexec = true;
    return plan;
}

// gtest names a failing case by this.
inline void PrintTo(const op_case& c, std::ostream* os) {
    *os << c.name;
}

inline bool is_errno(int e, std::initializer_list<int> set) {
    for (int s : set)
        if (e == s)
            return true;
    return false;
}

inline bool is_read(const std::string& fn) {
    return fn == "readdir" || fn == "readdir_r";
}

// Entries and snapshots of a fixture are read with plain POSIX calls.
inline std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const struct dirent* e = ::readdir(d))
            names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// The name a traversal of dir holds after its first reads: the last entry
// other than "." and ".." among them, or the placeholder "dummy".
inline std::string name_after(const std::string& dir, int reads) {
    const std::vector<std::string> names = listing(dir);
    std::string held = "dummy";
    for (int i = 0; i < reads && i < static_cast<int>(names.size()); ++i)
        if (names[i] != "." && names[i] != "..")
            held = names[i];
    return held;
}

// An argument the injector recorded, relative to the fixture root ("." for
// the root itself); any other argument as it is.
inline std::string relative(const std::string& arg, const std::string& root) {
    if (arg == root)
        return ".";
    if (arg.compare(0, root.size() + 1, root + "/") == 0)
        return arg.substr(root.size() + 1);
    return arg;
}

// Runs f armed with a plan whose before_call does what another process might
// do just before the first call fn(arg relative to root) goes ahead.
inline outcome meanwhile(const std::string& root, const std::string& fn, const std::string& rel,
                         const std::function<void()>& act, const std::function<std::string()>& f) {
    fault::plan plan;
    bool done = false;
    plan.before_call = [&](long, const fault::call_record& c) {
        if (!done && c.fn == fn && relative(c.arg, root) == rel) {
            done = true;
            act();
        }
    };
    const fault::armed armed(plan);
    return run(f);
}

// How many calls of fn the last armed run made.
inline long count_calls(const std::string& fn) {
    long n = 0;
    for (const fault::call_record& c : fault::calls())
        n += c.fn == fn;
    return n;
}

using test_support::current_umask;

// The permission bits of root/file, as a snapshot describes them.
inline mode_t source_mode(const snapshot& s) {
    return static_cast<mode_t>(std::stoul(s.at("/file").substr(5)));
}

// rel (a snapshot key, "/copy") is a file with permission bits mode less the
// umask and exactly content; everything else is as it was before, whatever
// rel was then.
inline bool holds(const snapshot& before, const snapshot& after, const std::string& rel,
                  mode_t mode, const std::string& content) {
    snapshot rest = after;
    snapshot old = before;
    const auto it = rest.find(rel);
    if (it == rest.end())
        return false;
    const std::string d = it->second; // "file MODE SIZE MTIME CONTENT"
    rest.erase(it);
    old.erase(rel);
    const std::string head = "file " + std::to_string(mode & ~current_umask()) + " " +
                             std::to_string(content.size()) + " ";
    return rest == old && d.compare(0, head.size(), head) == 0 && d.size() >= content.size() &&
           d.compare(d.size() - content.size(), content.size(), content) == 0;
}

// The content part of a snapshot's description of a file.
inline std::string content_of(const std::string& description) {
    std::size_t at = 0; // after "file MODE SIZE MTIME "
    for (int field = 0; field < 4; ++field)
        at = description.find(' ', at) + 1;
    return description.substr(at);
}

// rel is a file with root/file's permission bits less the umask, holding a
// prefix of what root/file holds (all of it, or none); everything else is as
// it was before.
inline bool holds_a_prefix(const snapshot& before, const snapshot& after, const std::string& rel) {
    const auto it = after.find(rel);
    if (it == after.end())
        return false;
    const std::string source = content_of(before.at("/file"));
    const std::string copied = content_of(it->second);
    snapshot rest = after;
    rest.erase(rel);
    const std::string head = "file " + std::to_string(source_mode(before) & ~current_umask()) + " ";
    return rest == before && it->second.compare(0, head.size(), head) == 0 &&
           copied.size() <= source.size() && source.compare(0, copied.size(), copied) == 0;
}

// Nothing appeared and nothing changed: some entries may be gone.
inline bool subset_of_before(const snapshot& before, const snapshot& after, const snapshot&) {
    for (const auto& entry : after) {
        const auto it = before.find(entry.first);
        if (it == before.end() || it->second != entry.second)
            return false;
    }
    return true;
}

// The calls that move bytes, and report EINTR only when they moved none.
inline bool is_transfer(const std::string& fn) {
    return fn == "read" || fn == "write" || fn == "copy_file_range";
}

// After a copy from root/file ("hello") into root/copy that failed once bytes
// had been written: the target holds exactly those, with the source's
// permission bits less the umask; nothing else changed.
inline state_check partial_copy(std::size_t bytes) {
    return [bytes](const snapshot& before, const snapshot& after, const snapshot&) {
        return holds(before, after, "/copy", source_mode(before),
                     std::string("hello").substr(0, bytes));
    };
}

// Whether copy_file_range's failure with e leaves the copy to reads and writes.
inline bool kernel_declines(int e) {
    return is_errno(e, {ENOSYS, EXDEV, EINVAL, EOPNOTSUPP, EPERM});
}

// Whether lseek's failure with e, looking for data, leaves the copy to copy
// the file whole.
inline bool holes_unknown(int e) {
    return is_errno(e, {EINVAL, EOPNOTSUPP});
}

class SyscallSweep : public ::testing::TestWithParam<op_case> {};

// The name of a case's tests in every family: the case's own.
inline std::string case_name(const ::testing::TestParamInfo<op_case>& info) {
    return info.param.name;
}

} // namespace sweep

#endif // KETRA_FS_SWEEP_ENGINE_HPP
