// The system-call sweep of the status records and the tree walk: every call
// that status(), symlink_status() and a walk make is made to fail in turn
// (by the tests of syscall_sweep.cpp, which these cases join). A walk goes
// on after each failure, so its answer is the whole of what it yielded and
// reported; a model of the walk's rules says what that must be for each
// failing call.

#include "fault_injection.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/walk.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::answer;
using sweep::basic_tree;
using sweep::case_name;
using sweep::expectation;
using sweep::failure;
using sweep::is_errno;
using sweep::listing;
using sweep::op_case;
using sweep::outcome;
using sweep::P;
using sweep::SyscallSweep;
using sweep::thrown;

namespace {

const char* type_name(fs::file_type t) {
    switch (t) {
    case fs::file_type::not_found:
        return "not_found";
    case fs::file_type::regular:
        return "regular";
    case fs::file_type::directory:
        return "directory";
    case fs::file_type::symlink:
        return "symlink";
    default:
        return "other";
    }
}

bool gone(int err) {
    return is_errno(err, {ENOENT, ENOTDIR});
}

// ---- status records ---------------------------------------------------------------------

// One status call on root/link (-> file, "hello"): a missing entry is an
// answer, anything else is thrown.
op_case status_case(const char* name, bool follow, const std::string& found) {
    return op_case{name, basic_tree,
                   [follow](const std::string& root) {
                       const fs::path p = P(root + "/link");
                       const fs::file_status s = follow ? fs::status(p) : fs::symlink_status(p);
                       return std::string(type_name(s.type())) + " " + std::to_string(s.size());
                   },
                   found,
                   [=](const failure& f, const std::string& root) -> std::optional<expectation> {
                       if (f.fn != (follow ? "stat" : "lstat") || f.rel != "link")
                           return std::nullopt;
                       if (gone(f.err))
                           return expectation{answer("not_found 0")};
                       return expectation{thrown(name, root + "/link", f.err)};
                   }};
}

// ---- the walk ---------------------------------------------------------------------------

// The tree walked: root/dir holding x, sub/ (holding y) and to_sub -> sub.
void walk_fixture(const std::string& root) {
    basic_tree(root);
    test_support::make_dir(root + "/dir/sub");
    sweep::file(root + "/dir/sub/y", "y");
    test_support::make_symlink("sub", root + "/dir/to_sub");
}

struct walk_setup {
    fs::walk_options options;
    bool with_status = false;   // status() is asked of every entry, after type()
    bool unknown_types = false; // directory reads do not tell entry types
};

const char* const incr = "recursive_directory_iterator::operator++";

// Walks root/dir to the end and writes down, one line each, every entry
// ("depth path type [status type]", "?" for an answer that threw) and every
// report ("! operation path errno"), paths relative to root. A report whose
// record could not be built for lack of memory ends the walk as what it is.
std::string walk_transcript(const std::string& root, const walk_setup& w) {
    std::string out;
    const auto rel = [&](const fs::path& p) { return p.string().substr(root.size() + 1); };
    std::string later;
    const auto note = [&](const fs::filesystem_error& e, std::string& to) {
        if (e.who().empty())
            throw std::bad_alloc();
        to += "! " + e.who().substr(std::string("ketra::filesystem::").size()) + " " +
              rel(e.path1()) + " " + std::to_string(e.system_code()) + "\n";
    };
    bool fresh = true;
    for (fs::recursive_directory_iterator it(P(root + "/dir"), w.options), end; it != end;) {
        if (fresh) {
            out += std::to_string(it->depth()) + " " + rel(it->path());
            later.clear();
            try {
                out += std::string(" ") + type_name(it->type());
            } catch (const fs::filesystem_error& e) {
                out += " ?";
                note(e, later);
            }
            if (w.with_status) {
                try {
                    out += std::string(" ") + type_name(it->status().type());
                } catch (const fs::filesystem_error& e) {
                    out += " ?";
                    note(e, later);
                }
            }
            out += "\n" + later;
        }
        try {
            ++it;
            fresh = true;
        } catch (const fs::filesystem_error& e) {
            note(e, out);
            fresh = false;
        }
    }
    return out;
}

// The same transcript through the non-throwing forms, as a plain loop: each
// failure held after an increment or a question is written down and
// cleared, so that err ends holding only a failure of the constructor, or
// memory running out, which ends the walk there.
std::string walk_transcript_err(const std::string& root, const walk_setup& w, fs::error& err) try {
    std::string out;
    const auto rel = [&](const fs::path& p) { return p.string().substr(root.size() + 1); };
    std::string later;
    // Writes down the failure held in e and clears it; false, err then
    // holding memory running out, for a report without its record (where
    // the throwing transcript lets std::bad_alloc out).
    const auto note = [&](fs::error& e, std::string& to) {
        if (e.who().empty()) {
            sweep::hold_no_memory(err);
            return false;
        }
        to += "! " + e.who().substr(std::string("ketra::filesystem::").size()) + " " +
              rel(e.path1()) + " " + std::to_string(e.system_code()) + "\n";
        e.clear();
        return true;
    };
    fs::recursive_directory_iterator it(P(root + "/dir"), w.options, err);
    if (err)
        return std::string();
    bool fresh = true;
    for (const fs::recursive_directory_iterator end; it != end;) {
        if (fresh) {
            out += std::to_string(it->depth()) + " " + rel(it->path());
            later.clear();
            fs::error asked;
            const fs::file_type type = it->type(asked);
            if (!asked) {
                out += std::string(" ") + type_name(type);
            } else {
                out += " ?";
                if (!note(asked, later))
                    return std::string();
            }
            if (w.with_status) {
                const fs::file_status st = it->status(asked);
                if (!asked) {
                    out += std::string(" ") + type_name(st.type());
                } else {
                    out += " ?";
                    if (!note(asked, later))
                        return std::string();
                }
            }
            out += "\n" + later;
        }
        it.increment(err);
        fresh = !err;
        if (err && !note(err, out))
            return std::string();
    }
    return out;
} catch (const std::bad_alloc&) { // the transcript's own text
    sweep::hold_no_memory(err);
    return std::string();
}

// The walk's rules, played over the fixture as plain POSIX calls see it,
// with one call failing: the calls are counted in the order the walk makes
// them, so that the failing one is found where the sweep made it fail.
class walk_model {
public:
    walk_model(const std::string& root, const walk_setup& w, const failure& f)
        : m_root(root), m_w(w), m_f(f) {}

    outcome run() {
        const std::string top = "dir";
        if (const int err = call("open", top))
            return constructor_failure(top, err, false);
        if (identity())
            if (const int err = call("fstat", ""))
                return constructor_failure(top, err, true);
        if (const int err = call("fdopendir", ""))
            return constructor_failure(top, err, true);
        m_first_read = true;
        if (!level(top, 0) && m_failed_first_read)
            return thrown(incr, m_root + "/" + top, m_f.err);
        return answer(m_out);
    }

private:
    struct entry {
        std::string name, rel;
        std::size_t depth;
        std::string own, target; // what symlink_status() and status() find
        bool type_known = false, own_known = false, target_known = false;
        std::string type, own_seen, target_seen;
    };

    bool identity() const { return m_w.options.follow_links || m_w.options.same_file_system; }

    // Counts the call; the failing call's error number, else 0.
    int call(const std::string& fn, const std::string& rel) {
        const int nth = ++m_seen[{fn, rel}];
        return fn == m_f.fn && rel == m_f.rel && nth == m_f.nth ? m_f.err : 0;
    }

    // A failure after the root was opened: its descriptor is closed.
    outcome constructor_failure(const std::string& top, int err, bool opened) {
        if (opened)
            call("close", "");
        return thrown("recursive_directory_iterator constructor", m_root + "/" + top, err);
    }

    static std::string kind(const std::string& p, bool follow) {
        struct stat st;
        if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0)
            return "not_found";
        return S_ISREG(st.st_mode)   ? "regular"
               : S_ISDIR(st.st_mode) ? "directory"
               : S_ISLNK(st.st_mode) ? "symlink"
                                     : "other";
    }

    // The entry's own status, read relative to its directory.
    int read_own(entry& e) {
        if (const int err = call("fstatat", e.name)) {
            if (!gone(err))
                return err;
            e.own_seen = "not_found";
        } else {
            e.own_seen = e.own;
        }
        e.own_known = true;
        if (!e.type_known) {
            e.type = e.own_seen;
            e.type_known = true;
        }
        if (e.own_seen != "symlink" && !e.target_known) {
            e.target_seen = e.own_seen;
            e.target_known = true;
        }
        return 0;
    }

    int read_target(entry& e) {
        if (const int err = call("fstatat", e.name)) {
            if (!gone(err))
                return err;
            e.target_seen = "not_found";
        } else {
            e.target_seen = e.target;
        }
        e.target_known = true;
        return 0;
    }

    int type_of(entry& e) { return e.type_known ? 0 : read_own(e); }

    int status_of(entry& e) {
        if (e.target_known)
            return 0;
        if (!(e.type_known && e.type == "symlink")) {
            if (const int err = e.own_known ? 0 : read_own(e))
                return err;
            if (e.target_known)
                return 0;
        }
        return read_target(e);
    }

    void report(const std::string& op, const std::string& rel, int err, std::string& to) {
        to += "! " + op + " " + rel + " " + std::to_string(err) + "\n";
    }

    void refuse(const entry& e, int err) {
        if ((err == EACCES || err == EPERM) && m_w.options.skip_permission_denied)
            return;
        report(incr, e.rel, err, m_out);
    }

    // Lists dir (rel to the root) at depth; false when a read failed.
    bool level(const std::string& dir, std::size_t depth) {
        const std::vector<std::string> names = listing(m_root + "/" + dir);
        for (std::size_t i = 0;; ++i) {
            const bool first = m_first_read;
            m_first_read = false;
            if (const int err = call("readdir", "")) {
                call("closedir", "");
                if (first)
                    m_failed_first_read = true;
                else
                    report(incr, dir, err, m_out);
                return false;
            }
            if (i == names.size()) {
                call("closedir", "");
                return true;
            }
            if (names[i] == "." || names[i] == "..")
                continue;
            entry e;
            e.name = names[i];
            e.rel = dir + "/" + e.name;
            e.depth = depth;
            e.own = kind(m_root + "/" + e.rel, false);
            e.target = kind(m_root + "/" + e.rel, true);
            if (!m_w.unknown_types) {
                e.type = e.own;
                e.type_known = true;
            }
            visit(e);
        }
    }

    void visit(entry& e) {
        std::string later;
        m_out += std::to_string(e.depth) + " " + e.rel;
        if (const int err = type_of(e)) {
            m_out += " ?";
            report("symlink_status", e.rel, err, later);
        } else {
            m_out += " " + e.type;
        }
        if (m_w.with_status) {
            if (const int err = status_of(e)) {
                m_out += " ?";
                report("status", e.rel, err, later);
            } else {
                m_out += " " + e.target_seen;
            }
        }
        m_out += "\n" + later;
        descend(e);
    }

    void descend(entry& e) {
        if (e.depth >= m_w.options.max_depth)
            return;
        if (const int err = type_of(e))
            return refuse(e, err);
        if (e.type == "symlink") {
            if (!m_w.options.follow_links)
                return;
            if (const int err = status_of(e))
                return refuse(e, err);
            if (e.target_seen != "directory")
                return;
        } else if (e.type != "directory") {
            return;
        }
        if (const int err = call("openat", e.name))
            return refuse(e, err);
        if (identity())
            if (const int err = call("fstat", "")) {
                call("close", "");
                return refuse(e, err);
            }
        if (const int err = call("fdopendir", "")) {
            call("close", "");
            return refuse(e, err);
        }
        level(e.rel, e.depth + 1);
    }

    const std::string m_root;
    const walk_setup m_w;
    const failure m_f;
    std::map<std::pair<std::string, std::string>, int> m_seen;
    std::string m_out;
    bool m_first_read = false;
    bool m_failed_first_read = false;
};

op_case walk_case(const char* name, const walk_setup& w) {
    op_case c{name, walk_fixture, [w](const std::string& root) { return walk_transcript(root, w); },
              "", // checked below, against the model with nothing failing
              [w](const failure& f, const std::string& root) -> std::optional<expectation> {
                  if (f.fn == "close") // only ever after a failure, which the run reports
                      return std::nullopt;
                  return expectation{walk_model(root, w, f).run()};
              }};
    c.unknown_types = w.unknown_types;
    c.call_err = [w](const std::string& root, fs::error& err) {
        return walk_transcript_err(root, w, err);
    };
    return c;
}

// Copies of the entries of root/dir, taken during a walk and asked their
// status after it: each asks by its full path.
std::string copies_transcript(const std::string& root) {
    std::vector<fs::directory_entry> copies;
    std::string out;
    fs::walk_options top_only;
    top_only.max_depth = 0;
    fs::recursive_directory_iterator it(P(root + "/dir"), top_only); // its failures escape
    try {
        for (const fs::recursive_directory_iterator end; it != end; ++it)
            copies.push_back(*it);
    } catch (const fs::filesystem_error& e) {
        if (e.who().empty())
            throw std::bad_alloc();
        out += "! walk " + std::to_string(e.system_code()) + "\n";
    }
    for (const fs::directory_entry& e : copies) {
        const std::string rel = e.path().string().substr(root.size() + 1);
        try {
            out += rel + " " + type_name(e.status().type()) + "\n";
        } catch (const fs::filesystem_error& err) {
            if (err.who().empty())
                throw std::bad_alloc();
            out += "! " + err.who() + " " + err.path1().string().substr(root.size() + 1) + " " +
                   std::to_string(err.system_code()) + "\n";
        }
    }
    return out;
}

std::optional<expectation> copies_failure(const failure& f, const std::string& root) {
    if (f.fn == "open" && f.rel == "dir")
        return expectation{
            thrown("recursive_directory_iterator constructor", root + "/dir", f.err)};
    if (f.fn == "fdopendir")
        return expectation{
            thrown("recursive_directory_iterator constructor", root + "/dir", f.err)};
    if (f.fn == "readdir" && f.nth == 1)
        return expectation{thrown(incr, root + "/dir", f.err)};
    if (f.fn != "readdir" && f.fn != "closedir" && f.fn != "fstatat" && f.fn != "getrlimit" &&
        f.fn != "none")
        return std::nullopt; // "none": nothing fails; getrlimit: the default budget
    // The entries read before a failed read, then each copy's answer.
    const std::vector<std::string> names = listing(root + "/dir");
    const std::size_t reads =
        f.fn == "readdir" ? static_cast<std::size_t>(f.nth) - 1 : names.size();
    std::string out = f.fn == "readdir" ? "! walk " + std::to_string(f.err) + "\n" : "";
    for (std::size_t i = 0; i < reads && i < names.size(); ++i) {
        if (names[i] == "." || names[i] == "..")
            continue;
        const std::string rel = "dir/" + names[i];
        struct stat st;
        std::string type = ::stat((root + "/" + rel).c_str(), &st) != 0 ? "not_found"
                           : S_ISDIR(st.st_mode)                        ? "directory"
                                                                        : "regular";
        if (f.fn == "fstatat" && f.rel == rel) {
            if (!gone(f.err)) {
                out += "! ketra::filesystem::status " + rel + " " + std::to_string(f.err) + "\n";
                continue;
            }
            type = "not_found";
        }
        out += rel + " " + type + "\n";
    }
    return expectation{answer(out)};
}

std::vector<op_case> walk_cases() {
    std::vector<op_case> v;
    v.push_back(status_case("status", true, "regular 5"));
    v.push_back(status_case("symlink_status", false, "symlink 4"));

    walk_setup w;
    v.push_back(walk_case("walk", w));
    w.with_status = true;
    v.push_back(walk_case("walk_status", w));
    w.unknown_types = true;
    v.push_back(walk_case("walk_status_unknown_types", w));
    w.with_status = false;
    v.push_back(walk_case("walk_unknown_types", w));
    w = walk_setup();
    w.options.follow_links = true;
    w.with_status = true;
    v.push_back(walk_case("walk_follow_links", w));
    w = walk_setup();
    w.options.skip_permission_denied = true;
    v.push_back(walk_case("walk_skip_permission_denied", w));
    v.push_back({"walk_entry_copies", walk_fixture, copies_transcript, "", copies_failure});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Walk, SyscallSweep, ::testing::ValuesIn(walk_cases()), case_name);

// With nothing failing, the model and the walk agree on the whole walk, so
// that the model is a fair judge of the runs where something fails.
TEST(WalkSweep, TheModelAgreesWithACleanWalk) {
    for (const op_case& c : walk_cases()) {
        if (std::string(c.name).rfind("walk", 0) != 0)
            continue;
        SCOPED_TRACE(c.name);
        test_support::scratch_dir scratch;
        c.setup(scratch.str());
        fault::plan plan = sweep::base_plan(c);
        outcome got;
        {
            const fault::armed armed(plan);
            got = sweep::run([&] { return c.call(scratch.str()); });
        }
        const std::optional<expectation> want = c.expect(failure{"none", "", 0, 0}, scratch.str());
        ASSERT_TRUE(want);
        EXPECT_EQ(got, want->result);
        EXPECT_NE(got.value.find("dir/sub"), std::string::npos) << got.value;
    }
}

// root/dir/a/b/c/f and root/dir/a/b/z: deeper than a walk under a limit of 8
// open files keeps open (two directories), so that climbing back from b
// opens a again through "..", and from a, dir.
void deep_fixture(const std::string& root) {
    basic_tree(root);
    test_support::make_dir(root + "/dir/a");
    test_support::make_dir(root + "/dir/a/b");
    test_support::make_dir(root + "/dir/a/b/c");
    sweep::file(root + "/dir/a/b/c/f", "f");
    sweep::file(root + "/dir/a/b/z", "z");
}

// Runs the walk of root/dir under a limit of 8 open files; before_call as
// in a plan.
outcome bounded_walk(const std::string& root, fault::plan plan) {
    plan.open_files_limit = 8;
    const fault::armed armed(plan);
    return sweep::run([&] { return walk_transcript(root, walk_setup()); });
}

// Climbing back to a directory whose descriptor was given up: when ".."
// cannot be opened or checked, the walk opens it again by names from the
// root and goes on as if nothing had failed; when ".." leads elsewhere (the
// directory below was moved away), the walk reports the ancestor as a
// failure it detected and goes on after the moved directory.
TEST(WalkSweep, ClimbingBackToADirectoryWhoseDescriptorWasGivenUp) {
    test_support::scratch_dir scratch;
    const std::string root = scratch.str();
    deep_fixture(root);
    const outcome unbounded = sweep::run([&] { return walk_transcript(root, walk_setup()); });
    ASSERT_EQ(unbounded.kind, outcome::returned) << unbounded;
    const outcome clean = bounded_walk(root, fault::plan());
    EXPECT_EQ(clean, unbounded);
    // The openat("..") calls and the status calls on what they opened, 1-based.
    std::vector<long> climbs, failing_calls;
    for (std::size_t i = 0; i < fault::calls().size(); ++i) {
        const fault::call_record& c = fault::calls()[i];
        if (c.fn == "openat" && c.arg == "..") {
            climbs.push_back(static_cast<long>(i) + 1);
            failing_calls.push_back(climbs.back());
        } else if (c.fn == "fstat" && failing_calls.size() % 2 == 1) {
            failing_calls.push_back(static_cast<long>(i) + 1);
        }
    }
    ASSERT_EQ(climbs.size(), 2u); // from b to a, from a to dir
    // A sanitizer's runtime may make the status call itself, unseen.
    ASSERT_TRUE(failing_calls.size() == 2u || failing_calls.size() == 4u);
    const int fds = test_support::count_open_fds();
    for (const long failing : failing_calls)
        for (const int err : {EACCES, EIO, EMFILE}) {
            SCOPED_TRACE("call " + std::to_string(failing) + " fails with " + std::to_string(err));
            fault::plan plan;
            plan.fail_at = failing;
            plan.err = err;
            EXPECT_EQ(bounded_walk(root, plan), clean);
            EXPECT_EQ(fault::failed_calls(), 1);
            EXPECT_EQ(test_support::count_open_fds(), fds);
        }

    // b is moved out of the tree just before the walk climbs back from it.
    fault::plan plan;
    plan.before_call = [&](long n, const fault::call_record&) {
        if (n == climbs[0]) {
            ASSERT_EQ(::rename((root + "/dir/a/b").c_str(), (root + "/moved_b").c_str()), 0);
        }
    };
    const outcome moved = bounded_walk(root, plan);
    const std::string report =
        "! " + std::string(incr) + " dir/a 0\n"; // a failure found by the library: no errno
    ASSERT_EQ(moved.kind, outcome::returned) << moved;
    // Reported once, after everything below b, which was walked before it
    // moved; the rest of the walk as before.
    const std::size_t at = moved.value.find(report);
    ASSERT_NE(at, std::string::npos) << moved.value;
    EXPECT_GT(at, moved.value.rfind("dir/a/b/"));
    std::string without = moved.value;
    without.erase(at, report.size());
    EXPECT_EQ(without, clean.value);
    EXPECT_EQ(test_support::count_open_fds(), fds);
    ASSERT_EQ(::rename((root + "/moved_b").c_str(), (root + "/dir/a/b").c_str()), 0);

    // a is moved away too: the way by names finds no a in dir. a is
    // reported with that failure, and the walk goes on after it in dir.
    plan.before_call = [&](long n, const fault::call_record&) {
        if (n == climbs[0]) {
            ASSERT_EQ(::rename((root + "/dir/a/b").c_str(), (root + "/moved_b").c_str()), 0);
            ASSERT_EQ(::rename((root + "/dir/a").c_str(), (root + "/moved_a").c_str()), 0);
        }
    };
    const outcome lost = bounded_walk(root, plan);
    const std::string lost_report =
        "! " + std::string(incr) + " dir/a " + std::to_string(ENOENT) + "\n";
    ASSERT_EQ(lost.kind, outcome::returned) << lost;
    EXPECT_EQ(lost.value,
              moved.value.substr(0, at) + lost_report + moved.value.substr(at + report.size()))
        << lost.value;
    EXPECT_EQ(test_support::count_open_fds(), fds);
}

// skip_permission_denied skips a directory that cannot be opened for lack of
// permission, answered with EACCES or EPERM, silently; any other failure is
// reported.
TEST(WalkSweep, SkippingPermissionDenied) {
    test_support::scratch_dir scratch;
    const std::string root = scratch.str();
    walk_fixture(root);
    walk_setup skip;
    skip.options.skip_permission_denied = true;
    const std::string whole = walk_transcript(root, walk_setup());
    // Every directory below dir fails to open: only dir's own entries are
    // yielded.
    std::string top_only;
    for (std::size_t at = 0; at < whole.size();) {
        const std::size_t end = whole.find('\n', at) + 1;
        if (whole.compare(at, 2, "0 ") == 0)
            top_only += whole.substr(at, end - at);
        at = end;
    }
    for (const int err : {EACCES, EPERM, EIO}) {
        SCOPED_TRACE(err);
        fault::plan plan;
        plan.always_fail = "openat";
        plan.always_err = err;
        for (const bool skipping : {false, true}) {
            outcome got;
            {
                const fault::armed armed(plan);
                got = sweep::run(
                    [&] { return walk_transcript(root, skipping ? skip : walk_setup()); });
            }
            const std::string report =
                "! " + std::string(incr) + " dir/sub " + std::to_string(err) + "\n";
            const bool reported = got.value.find(report) != std::string::npos;
            EXPECT_EQ(reported, !skipping || err == EIO) << got.value;
            std::string without = got.value;
            if (reported)
                without.erase(without.find(report), report.size());
            EXPECT_EQ(without, top_only);
        }
    }
}

} // namespace
