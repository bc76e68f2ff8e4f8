// Every allocation an operation makes is made to fail, from the N-th on, for
// every N: std::bad_alloc comes out unchanged, except where the failure hits
// the record of a filesystem_error being built, which the exception's
// constructor swallows, so the exception arrives without who, paths and
// message but with its error number and classification. The error& forms
// let nothing out: err holds ENOMEM (no_memory) without texts, or their own
// failure without its record. Leaks show under the address sanitizer,
// descriptors in /proc/self/fd.

#include "failing_new.hpp"
#include "filesystem/compound_operations.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/walk.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = ketra::filesystem;
using sweep::basic_tree;
using sweep::outcome;
using sweep::P;
using sweep::text;
using test_support::make_dir;

namespace {

// Allocations are counted, and fail, only inside a window: around the
// library call alone, not the test's own work before and after it.
struct window {
    // The destructor closes the window when the call throws too, which is the usual outcome in a
    // sweep. Copying is deleted because a copy would close the same window a second time.
    window() { failing_new::open_window(); }
    ~window() { failing_new::close_window(); }
    window(const window&) = delete;
    window& operator=(const window&) = delete;
};
// The expression runs in a lambda called on the spot, and its result is built before w_ is
// destroyed, so making the result counts as well. The lambda returns by value: an operation that
// gives back a reference has its object copied inside the window, which adds that copy's
// allocations to the sweep. Arguments written inside the macro count too, so most cases prepare
// their paths beforehand.
#define IN_WINDOW(expr)                                                                            \
    ([&] {                                                                                         \
        const window w_;                                                                           \
        return (expr);                                                                             \
    }())

// The name is printed and also becomes part of the gtest test name, so it must be unique within
// its list and made of letters, digits and underscores.
struct op_case {
    const char* name;
    // Gets the root of a fresh tree, without a trailing slash, and gives the operation's result as
    // text. Whatever the operation throws must pass through, because the sweep records it.
    std::function<std::string(const std::string& root)> call;
};

// gtest names a failing case by this.
void PrintTo(const op_case& c, std::ostream* os) {
    *os << c.name;
}

// Operations that succeed on the fixture. The status queries that
// allocate nothing on success (exists, file_size, ...) are swept through their
// failing forms below, and so are remove, rename and the time setter.
std::vector<op_case> succeeding() {
    return {
        {"path_default_check",
         [](const std::string&) {
             // Names that do not fit a string's inline buffer force heap allocations; with short
             // ones there would be less to make fail.
             return IN_WINDOW(fs::path("some_directory/some_file_name_longer_than_sso")).string();
         }},
        {"path_append",
         [](const std::string& root) {
             fs::path p = P(root);
             // The appended path is made inside the window, so reading the name and joining it are
             // swept together.
             IN_WINDOW(p /= P("a_name_longer_than_small_strings"));
             return p.string();
         }},
        {"symbolic_link_exists",
         [](const std::string& root) {
             const fs::path p = P(root + "/link");
             return text(IN_WINDOW(fs::symbolic_link_exists(p)));
         }},
        {"is_directory",
         [](const std::string& root) {
             const fs::path p = P(root + "/dir");
             return text(IN_WINDOW(fs::is_directory(p)));
         }},
        {"create_directory",
         [](const std::string& root) {
             const fs::path p = P(root + "/new");
             return text(IN_WINDOW(fs::create_directory(p)));
         }},
        {"create_directories",
         [](const std::string& root) {
             // Both a and b are missing below dir, so one call has to create two levels.
             const fs::path p = P(root + "/dir/a/b");
             return text(IN_WINDOW(fs::create_directories(p)));
         }},
        {"path_queries",
         [](const std::string& root) {
             const fs::path p = P(root + "/some_directory_name/../a_file_name.long_extension");
             // Purely textual queries, so the path need not exist. They share one window, and the
             // allocations that join their results are swept along with them.
             return IN_WINDOW(p.branch_path().string() + p.relative_path().string() +
                              p.root_path().string() + p.leaf() + fs::extension(p) +
                              fs::basename(p));
         }},
        {"path_normalize",
         [](const std::string& root) {
             fs::path p = P(root + "/some_directory_name/../a_file_name_longer_than_sso");
             IN_WINDOW(p.normalize());
             return p.string();
         }},
        {"path_iteration",
         [](const std::string& root) {
             const fs::path p = P(root + "/some_directory_name/a_file_name_longer_than_sso");
             // Declared outside because the preprocessor would split the macro's argument at this
             // comma; only commas within parentheses are left alone. The strings still grow inside
             // the window.
             std::string forth, back;
             IN_WINDOW([&] {
                 for (fs::path::iterator it = p.begin(); it != p.end(); ++it)
                     forth += *it + "|";
                 // The end position has no element to read, so the step back comes first, in the
                 // body, and the loop stops once the first element has been taken.
                 for (fs::path::iterator it = p.end(); it != p.begin();)
                     back += *--it + "|";
                 return 0;
             }());
             return forth + back;
         }},
        {"change_extension",
         [](const std::string& root) {
             const fs::path p = P(root + "/file.txt");
             return IN_WINDOW(fs::change_extension(p, ".longer_extension")).string();
         }},
        {"directory_iterator",
         [](const std::string& root) {
             const fs::path p = P(root + "/dir");
             std::string names;
             IN_WINDOW([&] {
                 // The whole loop is in the window, since advancing can allocate as well as
                 // opening. When a step fails, unwinding destroys the iterator, and the sweep's
                 // descriptor count shows whether the directory was closed.
                 for (fs::directory_iterator it(p), end; it != end; ++it)
                     names += it->leaf();
                 return 0;
             }());
             return names;
         }},
        {"walk_parallel", // on the caller alone, whose allocations are the ones counted
         [](const std::string& root) {
             const fs::path p = P(root + "/dir");
             int entries = 0;
             const fs::walk_summary sum = IN_WINDOW(fs::walk_parallel(
                 p, {},
                 [&](const fs::directory_entry&) {
                     ++entries;
                     return fs::walk_action::go_on;
                 },
                 {}, 1));
             // Gives the visitor's own count beside the one in the summary, so a clean run's
             // answer shows both.
             return std::to_string(entries) + " " + std::to_string(sum.entries);
         }},
        {"is_empty",
         [](const std::string& root) {
             const fs::path p = P(root + "/dir");
             return text(IN_WINDOW(fs::is_empty(p)));
         }},
        {"remove_all",
         [](const std::string& root) {
             const fs::path p = P(root + "/dir");
             // The tree is consumed by this call, even partly when it fails midway, which is why
             // every run starts from a new one.
             return std::to_string(IN_WINDOW(fs::remove_all(p)));
         }},
        {"current_path", [](const std::string&) { return IN_WINDOW(fs::current_path()).string(); }},
        {"system_complete",
         [](const std::string&) {
             // Completed against the current directory and never opened, so no such file has to
             // exist.
             const fs::path p = P("relative_name_longer_than_sso");
             return IN_WINDOW(fs::system_complete(p)).string();
         }},
        {"complete",
         [](const std::string& root) {
             const fs::path p = P("relative_name_longer_than_sso");
             const fs::path base = P(root);
             return IN_WINDOW(fs::complete(p, base)).string();
         }},
        {"copy_file",
         [](const std::string& root) {
             const fs::path a = P(root + "/file");
             const fs::path b = P(root + "/copy");
             // The copy does not exist in a fresh tree. If runs shared a tree, a copy left by one
             // of them could make the next fail for another reason.
             IN_WINDOW(fs::copy_file(a, b));
             return std::string("done");
         }},
        {"write_file_atomic",
         [](const std::string& root) {
             const fs::path p = P(root + "/a_new_file_with_a_long_name");
             // The name is new, so although replacing is allowed there is nothing to replace.
             IN_WINDOW(fs::write_file_atomic(p, "content", fs::publish::replace));
             return std::string("done");
         }},
        {"copy_file_atomic",
         [](const std::string& root) {
             const fs::path a = P(root + "/file");
             const fs::path b = P(root + "/a_copy_with_a_long_name");
             IN_WINDOW(fs::copy_file_atomic(a, b));
             return std::string("done");
         }},
        {"create_temp_directory",
         [](const std::string& root) {
             const fs::path p = P(root);
             // Only the prefix of the generated name is known beforehand, so the answer is cut to
             // its first four characters, "tmp-".
             return IN_WINDOW(fs::create_temp_directory(p, "tmp-")).leaf().substr(0, 4);
         }},
        {"temp_directory_path",
         [](const std::string&) { return IN_WINDOW(fs::temp_directory_path()).string(); }},
        // A text that needs three buffers, each released before the next.
        {"read_symlink",
         [](const std::string& root) {
             // Made before the window opens. The link may dangle, since reading it does not follow
             // it.
             test_support::make_symlink(std::string(300, 'x'), root + "/long");
             const fs::path p = P(root + "/long");
             return IN_WINDOW(fs::read_symlink(p)).string();
         }},
        {"read_symlink_text",
         [](const std::string& root) {
             test_support::make_symlink("./" + std::string(300, 'x'), root + "/long");
             const fs::path p = P(root + "/long");
             return IN_WINDOW(fs::read_symlink_text(p));
         }},
    };
}

// Operations that fail on the fixture.
std::vector<op_case> failing() {
    // Each of these has to end in a filesystem_error when memory suffices. The "done" answers are
    // reached only if the operation succeeds after all; the clean run then counts as returned, and
    // the test stops at its first assertion.
    return {
        {"path_refused_name",
         [](const std::string&) {
             // The name check runs in the constructor, so the exception comes from building the
             // path and no file is touched.
             return IN_WINDOW(fs::path("a name that portable_name refuses")).string();
         }},
        {"is_directory_missing",
         [](const std::string& root) {
             const fs::path p = P(root + "/missing");
             return text(IN_WINDOW(fs::is_directory(p)));
         }},
        {"file_size_of_directory",
         [](const std::string& root) {
             const fs::path p = P(root + "/dir");
             return std::to_string(IN_WINDOW(fs::file_size(p)));
         }},
        {"equivalent_both_missing",
         [](const std::string& root) {
             const fs::path a = P(root + "/missing1");
             const fs::path b = P(root + "/missing2");
             return text(IN_WINDOW(fs::equivalent(a, b)));
         }},
        {"create_directory_on_file",
         [](const std::string& root) {
             const fs::path p = P(root + "/file");
             return text(IN_WINDOW(fs::create_directory(p)));
         }},
        {"create_directories_below_file",
         [](const std::string& root) {
             // A regular file stands where a parent directory is needed, so the failure comes
             // before y could be made.
             const fs::path p = P(root + "/file/x/y");
             return text(IN_WINDOW(fs::create_directories(p)));
         }},
        {"directory_iterator_missing",
         [](const std::string& root) {
             const fs::path p = P(root + "/missing");
             // Inside the macro this is an expression that makes a temporary iterator. Written as
             // a statement of its own, the same text would declare a variable named p.
             IN_WINDOW(fs::directory_iterator(p));
             return std::string("done");
         }},
        {"is_empty_missing",
         [](const std::string& root) {
             const fs::path p = P(root + "/missing");
             return text(IN_WINDOW(fs::is_empty(p)));
         }},
        {"remove_non_empty_directory",
         [](const std::string& root) {
             // The directory holds entries, and remove does not descend as remove_all does.
             const fs::path p = P(root + "/dir");
             return text(IN_WINDOW(fs::remove(p)));
         }},
        {"rename_onto_existing",
         [](const std::string& root) {
             const fs::path a = P(root + "/file");
             const fs::path b = P(root + "/dir");
             IN_WINDOW(fs::rename(a, b));
             return std::string("done");
         }},
        {"last_write_time_set_missing",
         [](const std::string& root) {
             const fs::path p = P(root + "/missing");
             IN_WINDOW(fs::last_write_time(p, 12345));
             return std::string("done");
         }},
        {"copy_file_missing_source",
         [](const std::string& root) {
             const fs::path a = P(root + "/missing");
             const fs::path b = P(root + "/copy");
             IN_WINDOW(fs::copy_file(a, b));
             return std::string("done");
         }},
        {"write_file_atomic_onto_existing",
         [](const std::string& root) {
             const fs::path p = P(root + "/file");
             // Called without a publish argument, which has to refuse an existing file here; the
             // error& form of this case spells the same choice out as publish::no_replace.
             IN_WINDOW(fs::write_file_atomic(p, "content"));
             return std::string("done");
         }},
        {"create_temp_directory_missing_parent",
         [](const std::string& root) {
             const fs::path p = P(root + "/missing");
             return IN_WINDOW(fs::create_temp_directory(p, "tmp-")).string();
         }},
        {"read_symlink_of_file",
         [](const std::string& root) {
             const fs::path p = P(root + "/file");
             return IN_WINDOW(fs::read_symlink(p)).string();
         }},
        {"create_symlink_onto_existing",
         [](const std::string& root) {
             // The link's target is a relative text; the failure comes from the name in b, which
             // the tree already has.
             const fs::path a = P("file");
             const fs::path b = P(root + "/link");
             IN_WINDOW(fs::create_symlink(a, b));
             return std::string("done");
         }},
        // The report's path holds the text as it stands: one more allocation.
        {"create_symlink_text_onto_existing",
         [](const std::string& root) {
             // This local hides the helper text() within the lambda. It is made outside the
             // window, so that only copies of it made by the library count.
             const std::string text = "./file_with_a_name_longer_than_sso";
             const fs::path b = P(root + "/link");
             IN_WINDOW(fs::create_symlink_text(text, b));
             return std::string("done");
         }},
    };
}

// An operation's error& form: its answer, or "" when err holds a failure.
struct err_case {
    const char* name;
    // The callee reports through err alone. The string counts only while err is empty, because
    // held() looks at err first.
    std::function<std::string(const std::string& root, fs::error& err)> call;
};

void PrintTo(const err_case& c, std::ostream* os) {
    *os << c.name;
}

// Cases whose error& form is swept: memory running out is held in err,
// never thrown.
std::vector<err_case> error_forms() {
    using e = fs::error&;
    // Cases that succeed and cases that fail may stand together here, since the test works out
    // from the clean run which kind each one is.
    return {
        {"copy_file",
         [](const std::string& root, e err) {
             const fs::path a = P(root + "/file");
             const fs::path b = P(root + "/copy");
             // The comma expression gives a call without a result the value 0. It needs its own
             // pair of parentheses, or the macro would see two arguments.
             IN_WINDOW((fs::copy_file(a, b, err), 0));
             return std::string(err ? "" : "done");
         }},
        {"copy_file_missing_source",
         [](const std::string& root, e err) {
             const fs::path a = P(root + "/missing");
             const fs::path b = P(root + "/copy");
             IN_WINDOW((fs::copy_file(a, b, err), 0));
             return std::string(err ? "" : "done");
         }},
        {"write_file_atomic",
         [](const std::string& root, e err) {
             const fs::path p = P(root + "/a_new_file_with_a_long_name");
             IN_WINDOW((fs::write_file_atomic(p, "content", fs::publish::replace, err), 0));
             return std::string(err ? "" : "done");
         }},
        {"write_file_atomic_onto_existing",
         [](const std::string& root, e err) {
             const fs::path p = P(root + "/file");
             IN_WINDOW((fs::write_file_atomic(p, "content", fs::publish::no_replace, err), 0));
             return std::string(err ? "" : "done");
         }},
        {"copy_file_atomic",
         [](const std::string& root, e err) {
             const fs::path a = P(root + "/file");
             const fs::path b = P(root + "/a_copy_with_a_long_name");
             IN_WINDOW((fs::copy_file_atomic(a, b, fs::publish::no_replace, err), 0));
             return std::string(err ? "" : "done");
         }},
        {"create_temp_directory",
         [](const std::string& root, e err) {
             const fs::path p = P(root);
             // On failure the returned path must be one whose leaf can be taken; for an empty
             // leaf, substr(0, 4) gives "" and does not throw.
             return IN_WINDOW(fs::create_temp_directory(p, "tmp-", err)).leaf().substr(0, 4);
         }},
        {"create_temp_directory_missing_parent",
         [](const std::string& root, e err) {
             const fs::path p = P(root + "/missing");
             return IN_WINDOW(fs::create_temp_directory(p, "tmp-", err)).string();
         }},
        {"read_symlink",
         [](const std::string& root, e err) {
             test_support::make_symlink(std::string(300, 'x'), root + "/long");
             const fs::path p = P(root + "/long");
             return IN_WINDOW(fs::read_symlink(p, err)).string();
         }},
        {"read_symlink_text",
         [](const std::string& root, e err) {
             test_support::make_symlink("./" + std::string(300, 'x'), root + "/long");
             const fs::path p = P(root + "/long");
             return IN_WINDOW(fs::read_symlink_text(p, err));
         }},
        {"read_symlink_of_file",
         [](const std::string& root, e err) {
             const fs::path p = P(root + "/file");
             return IN_WINDOW(fs::read_symlink(p, err)).string();
         }},
        {"create_symlink_text_onto_existing",
         [](const std::string& root, e err) {
             const std::string text = "./file_with_a_name_longer_than_sso";
             const fs::path b = P(root + "/link");
             IN_WINDOW((fs::create_symlink_text(text, b, err), 0));
             return std::string(err ? "" : "done");
         }},
        {"remove_non_empty_directory",
         [](const std::string& root, e err) {
             const fs::path p = P(root + "/dir");
             return text(IN_WINDOW(fs::remove(p, err)));
         }},
        {"remove_all",
         [](const std::string& root, e err) {
             const fs::path p = P(root + "/dir");
             return std::to_string(IN_WINDOW(fs::remove_all(p, err)));
         }},
        {"recursive_directory_iterator",
         [](const std::string& root, e err) {
             const fs::path p = P(root + "/dir");
             std::string names;
             IN_WINDOW([&] {
                 // err is tested before the iterator is compared or read, both after construction
                 // and after each increment(err), so a failed step ends the loop without touching
                 // an entry.
                 for (fs::recursive_directory_iterator it(p, err), end; !err && it != end;
                      it.increment(err))
                     names += it->path().leaf() + ";";
                 return 0;
             }());
             // Names gathered before a failure are dropped, so a partial listing is never taken
             // for an answer.
             return err ? std::string() : names;
         }},
        {"rename_onto_existing",
         [](const std::string& root, e err) {
             const fs::path a = P(root + "/file");
             const fs::path b = P(root + "/dir");
             IN_WINDOW((fs::rename(a, b, err), 0));
             return std::string(err ? "" : "done");
         }},
    };
}

// What one sweep gives to the tests: the clean run is the measure that the others are compared
// with.
struct sweep_result {
    outcome clean;
    // Allocations made inside the clean run's windows, which is also the number of failing runs.
    long allocations = 0;
    std::vector<outcome> runs; // runs[i]: allocations fail from the (i+1)-th on
};

// Runs the operation once with memory available to count its allocations, then once for each of
// them with failures starting there. With 3 allocations, the runs fail from the 1st, the 2nd and
// the 3rd on; a start at the 4th would only repeat the clean run. Since later allocations fail
// too, an operation cannot recover by trying again.
sweep_result sweep_allocations(const std::function<std::string(const std::string&)>& call) {
    test_support::scratch_dir scratch;
    sweep_result r;
    // Builds a complete tree under a name of its own. It runs outside any window, so its
    // allocations are neither counted nor made to fail.
    auto fresh = [&](const std::string& name) {
        const std::string root = scratch / name;
        make_dir(root);
        basic_tree(root);
        // A second level, so that recursive removal goes down and back up.
        make_dir(root + "/dir/sub");
        sweep::file(root + "/dir/sub/y", "y");
        return root;
    };
    // Zero means that nothing fails, and it starts the count anew, so count() below belongs to the
    // clean run alone.
    failing_new::reset(0);
    r.clean = sweep::run([&] { return call(fresh("clean")); });
    r.allocations = failing_new::count();
    ::testing::Test::RecordProperty("allocations", static_cast<int>(r.allocations));
    for (long n = 1; n <= r.allocations; ++n) {
        const std::string root = fresh("run" + std::to_string(n));
        // Taken after the tree is built, so that only descriptors the operation leaves open can
        // make a difference.
        const int fds = test_support::count_open_fds();
        failing_new::reset(n);
        // Failing is still armed when the outcome is recorded, but the window closed as the
        // exception left it, so building and storing the outcome can allocate.
        r.runs.push_back(sweep::run([&] { return call(root); }));
        // Switched off before the checks and before the tree is removed.
        failing_new::reset(0);
        EXPECT_EQ(test_support::count_open_fds(), fds) << "a descriptor leaked, from " << n;
        // Removed at once, so that the scratch directory does not grow with the number of runs.
        test_support::scratch_dir::remove_tree(root);
    }
    return r;
}

// Compares the whole recorded text, which includes the standard library's what() for
// std::bad_alloc. An exception of another type, or one with a changed message, does not pass.
bool is_bad_alloc(const outcome& o) {
    return o.kind == outcome::other_exception && o.value == "std::exception: std::bad_alloc";
}

class AllocationSweepSucceeding : public ::testing::TestWithParam<op_case> {};

TEST_P(AllocationSweepSucceeding, BadAllocComesOutUnchanged) {
    const sweep_result r = sweep_allocations(GetParam().call);
    // Without this, a case that fails for a reason of its own would be swept as if it were a
    // successful operation.
    ASSERT_EQ(r.clean.kind, outcome::returned) << r.clean;
    // Every run must throw, because a run that still returned would have hidden a failed
    // allocation. An operation that allocates nothing has no runs to check, which is why such
    // queries are in the failing list instead. The message counts from 1, as the sweep does.
    for (std::size_t i = 0; i < r.runs.size(); ++i)
        EXPECT_TRUE(is_bad_alloc(r.runs[i])) << "from allocation " << i + 1 << ": " << r.runs[i];
}

class AllocationSweepFailing : public ::testing::TestWithParam<op_case> {};

TEST_P(AllocationSweepFailing, BadAllocOrAnExceptionWithoutItsRecord) {
    const sweep_result r = sweep_allocations(GetParam().call);
    // The clean failure has to carry its texts, or the empty ones expected below would show
    // nothing.
    ASSERT_EQ(r.clean.kind, outcome::fs_error) << r.clean;
    ASSERT_FALSE(r.clean.who.empty());
    int without_record = 0;
    for (std::size_t i = 0; i < r.runs.size(); ++i) {
        const outcome& o = r.runs[i];
        SCOPED_TRACE("from allocation " + std::to_string(i + 1));
        // Memory ran out before the exception's record was being built, for example while the
        // operation made a path, so std::bad_alloc is the right outcome.
        if (is_bad_alloc(o))
            continue;
        // Besides bad_alloc only the operation's own failure is accepted; returning normally is
        // not.
        ASSERT_EQ(o.kind, outcome::fs_error) << o;
        EXPECT_EQ(o.who, "");
        EXPECT_EQ(o.what, "");
        EXPECT_EQ(o.path1, "");
        EXPECT_EQ(o.path2, "");
        // The number and class must match the clean run exactly. If a clean run makes 4
        // allocations and the last 2 are the record's, the runs from 1 and 2 give std::bad_alloc,
        // and those from 3 and 4 arrive here.
        EXPECT_EQ(o.sys, r.clean.sys);
        EXPECT_EQ(o.code, r.clean.code);
        ++without_record;
    }
    // The last allocations are the record's: failing only those must give
    // the exception without a record.
    EXPECT_GT(without_record, 0);
}

// What an error& form holds: its failure as the outcome the throwing form's
// exception gives, or its answer.
outcome held(const err_case& c, const std::string& root) {
    // A new, empty err for each call, so nothing is carried over from an earlier run.
    fs::error err;
    const std::string answer = c.call(root, err);
    // The answer is passed through sweep::run only to give it the shape of an outcome. An
    // exception thrown by the call itself is not caught here; it travels on to the sweep::run in
    // sweep_allocations.
    return err ? sweep::failure_of(err) : sweep::run([&] { return answer; });
}

class AllocationSweepErrorForms : public ::testing::TestWithParam<err_case> {};

// Every allocation failing from the N-th on: err holds ENOMEM without texts,
// or the operation's own failure without its record; nothing is thrown.
TEST_P(AllocationSweepErrorForms, MemoryRunningOutIsHeldNeverThrown) {
    const err_case& c = GetParam();
    // Wraps the error& form as a call that returns text, so the same sweep serves it: a held
    // failure becomes an ordinary returned value, and an exception is left as the one outcome that
    // is not accepted.
    const sweep_result r = sweep_allocations([&](const std::string& root) {
        const outcome o = held(c, root);
        if (o.kind == outcome::other_exception)
            throw std::runtime_error("thrown out of the error& form: " + o.value);
        if (o.kind == outcome::returned)
            return o.value;
        // Described in text: the failure's numbers, and whether its texts
        // are there.
        const bool bare = o.who.empty() && o.what.empty() && o.path1.empty() && o.path2.empty();
        // A failure with ENOENT, 2 on Linux, and no_such_entry, 7, reads "held 2 7 with texts", or
        // "held 2 7 without texts" when who, message and both paths are all empty.
        return "held " + std::to_string(o.sys) + " " + std::to_string(static_cast<int>(o.code)) +
               (bare ? " without texts" : " with texts");
    });
    // This holds for clean runs that fail too, since their failure has been turned into text.
    ASSERT_EQ(r.clean.kind, outcome::returned) << r.clean;
    // With no allocations the loop below would check nothing, so such a case does not belong in
    // this list.
    ASSERT_GT(r.allocations, 0);
    // Spelled in the same format as the text made in the lambda above; the two have to change
    // together.
    const std::string no_memory = "held " + std::to_string(ENOMEM) + " " +
                                  std::to_string(static_cast<int>(fs::no_memory)) +
                                  " without texts";
    const std::string with_texts = " with texts";
    // Tests whether the clean answer ends in " with texts". The size comes first because the
    // subtraction is unsigned: "done" has 4 characters against 11 and would wrap around. An answer
    // ending in " without texts" does not match, as its last 11 characters are "thout texts".
    const bool clean_failed = r.clean.value.size() > with_texts.size() &&
                              r.clean.value.compare(r.clean.value.size() - with_texts.size(),
                                                    with_texts.size(), with_texts) == 0;
    // Turns "held 2 7 with texts" into "held 2 7 without texts": the same number and class, with
    // the record missing.
    const std::string own_failure_bare =
        clean_failed
            ? r.clean.value.substr(0, r.clean.value.size() - with_texts.size()) + " without texts"
            : "";
    for (std::size_t i = 0; i < r.runs.size(); ++i) {
        const outcome& o = r.runs[i];
        SCOPED_TRACE("from allocation " + std::to_string(i + 1));
        ASSERT_EQ(o.kind, outcome::returned) << o;
        // An ordinary answer such as "done" is refused as well, because a failed allocation must
        // be reported. The operation's own bare failure counts only if the clean run failed too.
        EXPECT_TRUE(o.value == no_memory || (clean_failed && o.value == own_failure_bare))
            << o.value;
    }
}

// Names each test after its case instead of its index, giving for example
// Operations/AllocationSweepFailing.BadAllocOrAnExceptionWithoutItsRecord/is_directory_missing.
auto case_name = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Operations, AllocationSweepSucceeding, ::testing::ValuesIn(succeeding()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Operations, AllocationSweepFailing, ::testing::ValuesIn(failing()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Operations, AllocationSweepErrorForms, ::testing::ValuesIn(error_forms()),
                         case_name);

} // namespace

namespace {

// Memory running out while the initial path is first read leaves it unset,
// and the next call reads it. Each attempt runs in a child of its own, since
// the first success fixes the value for the process.
TEST(AllocationSweepInitialPath, BadAllocLeavesItUnsetForTheNextCall) {
    char cwd[4096];
    // The parent notes the directory first, and each child, which starts in the same one, compares
    // its result with this text.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Set apart from the child's other results: 0 for success after bad_alloc, 1 for a wrong
    // exception, 2 for a wrong path afterwards.
    constexpr int all_allocations_passed = 10;
    // The allocations are not counted first, as the other sweeps do; n rises until a child gets
    // through without a failure.
    for (long n = 1;; ++n) {
        // Ends the loop if no child ever gets through.
        ASSERT_LT(n, 100);
        const int rc = test_support::run_in_child([&] {
            failing_new::reset(n);
            const outcome o = sweep::run([] { return IN_WINDOW(fs::initial_path()).string(); });
            failing_new::reset(0);
            if (o.kind == outcome::returned)
                return all_allocations_passed;
            if (!is_bad_alloc(o))
                return 1;
            // The second call runs with memory restored and has to give the real directory. A
            // value left half set by the failed call would show here as 2.
            return fs::initial_path().string() == cwd ? 0 : 2;
        });
        // Getting through already at n = 1 would mean that nothing was made to fail. It does not
        // end the loop; the assertion below then fails, since 10 is not 0.
        if (rc == all_allocations_passed && n > 1)
            break;
        ASSERT_EQ(rc, 0) << "allocations failing from " << n;
    }
}

} // namespace
