// The non-throwing forms of the operations, against their throwing forms, in
// one table: for each operation a failing case (the error holds, field by
// field, what the throwing form throws; the answer is the type's default;
// the disk is as it was) and a succeeding case (the error, holding an earlier
// failure on entry, is cleared; answer and disk as the throwing form leaves
// them), each counting the allocations of both forms. An operation that
// gains a non-throwing form adds its row.

#include "failing_new.hpp"
#include "fs_error_capture.hpp"
#include "sweep_support.hpp"
#include "test_support.hpp"

#include "filesystem/compound_operations.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/walk.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::P;
using test_support::caught_error;
using test_support::expect_same_failure;

namespace {

using sweep::text;

// Operands of the noexcept tests below, never evaluated.
#define A_PATH std::declval<const fs::path&>()
#define AN_ERROR std::declval<fs::error&>()

static_assert(
    noexcept(fs::exists(A_PATH, AN_ERROR)) && noexcept(fs::symbolic_link_exists(A_PATH, AN_ERROR)) && noexcept(fs::is_directory(A_PATH, AN_ERROR)) && noexcept(
        fs::file_size(
            A_PATH,
            AN_ERROR)) && noexcept(fs::
                                       last_write_time(
                                           A_PATH,
                                           AN_ERROR)) && noexcept(fs::
                                                                      equivalent(
                                                                          A_PATH, A_PATH,
                                                                          AN_ERROR)) && noexcept(fs::
                                                                                                     status(
                                                                                                         A_PATH,
                                                                                                         AN_ERROR)) && noexcept(fs::
                                                                                                                                    symlink_status(
                                                                                                                                        A_PATH,
                                                                                                                                        AN_ERROR)),
    "the status queries with error& never throw");
static_assert(
    noexcept(fs::create_directory(A_PATH, AN_ERROR)) && noexcept(fs::last_write_time(
        A_PATH, std::time_t(),
        AN_ERROR)) && noexcept(fs::
                                   permissions(
                                       A_PATH, 0u,
                                       AN_ERROR)) && noexcept(fs::
                                                                  create_hard_link(
                                                                      A_PATH, A_PATH,
                                                                      AN_ERROR)) && noexcept(fs::
                                                                                                 create_directories(
                                                                                                     A_PATH,
                                                                                                     AN_ERROR)),
    "the modifying operations with error& never throw");
static_assert(
    noexcept(fs::is_empty(A_PATH, AN_ERROR)) && noexcept(fs::_is_empty(A_PATH, AN_ERROR)) && noexcept(
        fs::current_path(
            AN_ERROR)) && noexcept(fs::initial_path(AN_ERROR)) && noexcept(fs::
                                                                               system_complete(
                                                                                   A_PATH,
                                                                                   AN_ERROR)),
    "the emptiness test and the working directory with error& never throw");
static_assert(noexcept(fs::remove(A_PATH, AN_ERROR)) && noexcept(fs::rename(
                  A_PATH, A_PATH, AN_ERROR)) && noexcept(fs::copy_file(A_PATH, A_PATH, AN_ERROR)),
              "removal, rename and copy_file with error& never throw");
static_assert(
    noexcept(fs::create_symlink(A_PATH, A_PATH, AN_ERROR)) && noexcept(fs::create_symlink_text(
        std::string(), A_PATH,
        AN_ERROR)) && noexcept(fs::read_symlink(A_PATH,
                                                AN_ERROR)) && noexcept(fs::
                                                                           read_symlink_text(
                                                                               A_PATH, AN_ERROR)),
    "the links with error& never throw");
static_assert(noexcept(fs::last_write_time_ns(A_PATH, AN_ERROR)) && noexcept(
                  fs::last_write_time_ns(A_PATH, std::int64_t(), AN_ERROR)),
              "the times in nanoseconds with error& never throw");
static_assert(noexcept(fs::write_file_atomic(
                  A_PATH, std::string(), fs::publish::replace,
                  AN_ERROR)) && noexcept(fs::
                                             copy_file_atomic(
                                                 A_PATH, A_PATH, fs::publish::replace,
                                                 AN_ERROR)) && noexcept(fs::
                                                                            create_temp_directory(
                                                                                A_PATH,
                                                                                std::string(),
                                                                                AN_ERROR)),
              "publishing and temporary directories with error& never throw");
static_assert(noexcept(fs::directory_iterator(A_PATH, AN_ERROR)) && noexcept(
                  std::declval<fs::directory_iterator&>().increment(AN_ERROR)),
              "the directory iterator with error& never throws");
static_assert(
    noexcept(fs::recursive_directory_iterator(A_PATH, fs::walk_options(), AN_ERROR)) && noexcept(
        fs::recursive_directory_iterator(
            A_PATH, AN_ERROR)) && noexcept(std::declval<fs::recursive_directory_iterator&>()
                                               .increment(AN_ERROR)),
    "the tree walk with error& never throws");
static_assert(noexcept(std::declval<const fs::directory_entry&>().type(AN_ERROR)) && noexcept(
                  std::declval<const fs::directory_entry&>().status(
                      AN_ERROR)) && noexcept(std::declval<const fs::directory_entry&>()
                                                 .symlink_status(AN_ERROR)),
              "a directory entry's questions with error& never throw");
static_assert(noexcept(fs::remove_all(A_PATH, AN_ERROR)), "remove_all with error& never throws");
static_assert(std::is_same<decltype(fs::initial_path(AN_ERROR)), const fs::path&>::value,
              "initial_path(err) answers a reference, as initial_path()");
#undef A_PATH
#undef AN_ERROR

// The working directory the program started in.
const std::string home = [] {
    char buf[4096];
    return std::string(::getcwd(buf, sizeof buf) != nullptr ? buf : "/");
}();

// While one lives, the working directory is a directory that has been
// removed, so that it cannot be read (ENOENT).
class in_removed_directory {
public:
    explicit in_removed_directory(const std::string& dir) {
        test_support::make_dir(dir);
        if (::chdir(dir.c_str()) != 0 || ::rmdir(dir.c_str()) != 0)
            std::abort();
    }
    ~in_removed_directory() {
        if (::chdir(home.c_str()) != 0)
            std::abort();
    }
    in_removed_directory(const in_removed_directory&) = delete;
    in_removed_directory& operator=(const in_removed_directory&) = delete;
};

// A status record in text, every field but the time.
std::string text(const fs::file_status& s) {
    return std::to_string(static_cast<int>(s.type())) + " " + std::to_string(s.permissions()) +
           " " + std::to_string(s.size()) + " " + std::to_string(s.link_count());
}

// The entries' names an iterator yields, advanced by increment(err) when err
// is given, else by ++; "end" for an iterator that stands at the end.
std::string names(fs::directory_iterator it, fs::error* err) {
    std::string out;
    for (const fs::directory_iterator end; it != end; err ? it.increment(*err) : ++it)
        out += it->leaf() + ";";
    return out.empty() ? "end" : out;
}

// The entries' paths a walk yields, advanced by increment(err) when err is
// given, else by ++; "end" for an iterator that stands at the end.
std::string names(fs::recursive_directory_iterator it, fs::error* err) {
    std::string out;
    for (const fs::recursive_directory_iterator end; it != end; err ? it.increment(*err) : ++it)
        out += std::to_string(it->depth()) + " " + it->path().leaf() + ";";
    return out.empty() ? "end" : out;
}

// The answer of ask to the entry named like entry that a walk of dir yields
// among dir's own entries.
template <class Ask> std::string ask_entry(const fs::path& dir, const fs::path& entry, Ask ask) {
    fs::walk_options top_only;
    top_only.max_depth = 0;
    for (fs::recursive_directory_iterator it(dir, top_only), end; it != end; ++it)
        if (it->path().leaf() == entry.leaf())
            return ask(*it);
    return "no such entry";
}

// The two paths a case hands to the operation, relative to the fixture root
// ("" for none).
struct args {
    args(std::string a = "", std::string b = "") : rel1(std::move(a)), rel2(std::move(b)) {}
    std::string rel1, rel2;
};

struct nothrow_case {
    const char* name;
    // Calls the operation on p1 (and p2): its throwing form when err is null,
    // else its error& form with *err; gives the answer in text ("done" for
    // none).
    std::function<std::string(const fs::path& p1, const fs::path& p2, fs::error* err)> call;
    args failing, succeeding;
    std::string default_answer; // what the error& form gives when it fails
    bool reports = true;        // false: the failing case is one the operation answers
    bool cwd_removed = false;   // the failing case runs in a removed working directory
    // The first success fills a value that later calls only read, so the
    // two forms' allocations on success are not compared.
    bool fills_once = false;
};

// The fixture of every case: sweep::basic_tree, and loop, a symbolic link to
// itself.
std::string fixture(const test_support::scratch_dir& scratch, const std::string& name) {
    const std::string root = scratch / name;
    test_support::make_dir(root);
    sweep::basic_tree(root);
    test_support::make_symlink("loop", root + "/loop");
    return root;
}

// The answer of one run, with the allocations it made and the failure it
// reported (thrown or held).
struct run_result {
    std::string answer;
    long allocations = 0;
    std::optional<fs::filesystem_error> thrown;
};

run_result run(const nothrow_case& c, const std::string& root, const args& a, fs::error* err,
               bool cwd_removed) {
    const fs::path p1 = P(a.rel1.empty() ? "" : root + "/" + a.rel1);
    const fs::path p2 = P(a.rel2.empty() ? "" : root + "/" + a.rel2);
    std::optional<in_removed_directory> cd;
    if (cwd_removed)
        cd.emplace(root + "/gone");
    run_result r;
    failing_new::counted counting;
    r.thrown = caught_error([&] { r.answer = c.call(p1, p2, err); });
    r.allocations = failing_new::count();
    return r;
}

// gtest names a failing case by this.
void PrintTo(const nothrow_case& c, std::ostream* os) {
    *os << c.name;
}

class NonThrowingForms : public ::testing::TestWithParam<nothrow_case> {};

TEST_P(NonThrowingForms, FailHoldingWhatIsThrownAndSucceedClearingTheError) {
    const nothrow_case& c = GetParam();
    test_support::scratch_dir scratch;
    // The two fixtures and what both runs write get their times at their own
    // moments, which may lie in different seconds.
    const std::time_t started = std::time(nullptr);
    {
        SCOPED_TRACE("failing");
        const std::string root = fixture(scratch, "f");
        const sweep::snapshot before = sweep::take_snapshot(root);
        const run_result thrown = run(c, root, c.failing, nullptr, c.cwd_removed);
        EXPECT_EQ(sweep::take_snapshot(root), before);
        fs::error err;
        const run_result held = run(c, root, c.failing, &err, c.cwd_removed);
        EXPECT_EQ(sweep::take_snapshot(root), before);
        EXPECT_FALSE(held.thrown);
        if (c.reports) {
            ASSERT_TRUE(thrown.thrown) << "the throwing form did not fail";
            expect_same_failure(err, *thrown.thrown);
            EXPECT_EQ(held.answer, c.default_answer);
        } else {
            EXPECT_FALSE(thrown.thrown);
            EXPECT_FALSE(err) << err.what();
            EXPECT_EQ(held.answer, thrown.answer);
        }
        EXPECT_LE(held.allocations, 2 * thrown.allocations);
    }
    {
        SCOPED_TRACE("succeeding");
        const std::string a = fixture(scratch, "a");
        const std::string b = fixture(scratch, "b");
        const run_result thrown = run(c, a, c.succeeding, nullptr, false);
        ASSERT_FALSE(thrown.thrown) << thrown.thrown->what();
        fs::error err;
        fs::is_directory(P(b + "/missing"), err); // a failure held on entry
        ASSERT_TRUE(err);
        const run_result held = run(c, b, c.succeeding, &err, false);
        EXPECT_FALSE(err) << err.what();
        EXPECT_EQ(held.answer, thrown.answer);
        EXPECT_EQ(sweep::without_times_since(sweep::take_snapshot(b), started),
                  sweep::without_times_since(sweep::take_snapshot(a), started));
        if (!c.fills_once) {
            EXPECT_EQ(held.allocations, thrown.allocations)
                << "allocations beyond the throwing form's";
        }
    }
}

// Calls op(p..., *err) or op(p...), as call is to.
#define BOTH_FORMS(op, ...) (err ? op(__VA_ARGS__, *err) : op(__VA_ARGS__))

std::vector<nothrow_case> cases() {
    using p = const fs::path&;
    return {
        {"exists",
         [](p p1, p, fs::error* err) { return text(BOTH_FORMS(fs::exists, p1)); },
         {"missing"},
         {"file"},
         "false",
         false},
        {"symbolic_link_exists",
         [](p p1, p, fs::error* err) { return text(BOTH_FORMS(fs::symbolic_link_exists, p1)); },
         {"missing"},
         {"link"},
         "false",
         false},
        {"is_directory",
         [](p p1, p, fs::error* err) { return text(BOTH_FORMS(fs::is_directory, p1)); },
         {"missing"},
         {"dir"},
         "false"},
        {"file_size",
         [](p p1, p, fs::error* err) { return std::to_string(BOTH_FORMS(fs::file_size, p1)); },
         {"dir"},
         {"file"},
         "0"},
        {"last_write_time",
         [](p p1, p, fs::error* err) {
             return std::to_string(BOTH_FORMS(fs::last_write_time, p1));
         },
         {"loop"},
         {"file"},
         "0"},
        {"equivalent",
         [](p p1, p p2, fs::error* err) { return text(BOTH_FORMS(fs::equivalent, p1, p2)); },
         {"missing", "dir/missing"},
         {"file", "link"},
         "false"},
        {"status",
         [](p p1, p, fs::error* err) { return text(BOTH_FORMS(fs::status, p1)); },
         {"loop"},
         {"file"},
         text(fs::file_status())},
        // A name longer than the system takes (ENAMETOOLONG).
        {"symlink_status",
         [](p p1, p, fs::error* err) { return text(BOTH_FORMS(fs::symlink_status, p1)); },
         {std::string(300, 'x')},
         {"link"},
         text(fs::file_status())},
        // Nothing there is an answer, not a failure.
        {"status_not_found",
         [](p p1, p, fs::error* err) { return text(BOTH_FORMS(fs::status, p1)); },
         {"file/x"},
         {"dir"},
         text(fs::file_status()),
         false},
        {"create_directory",
         [](p p1, p, fs::error* err) { return text(BOTH_FORMS(fs::create_directory, p1)); },
         {"file"},
         {"new"},
         "false"},
        {"create_directories",
         [](p p1, p, fs::error* err) { return text(BOTH_FORMS(fs::create_directories, p1)); },
         {"file/x/y"},
         {"dir/a/b"},
         "false"},
        {"last_write_time_set",
         [](p p1, p, fs::error* err) {
             BOTH_FORMS(fs::last_write_time, p1, 12345);
             return std::string("done");
         },
         {"missing"},
         {"file"},
         "done"},
        {"permissions",
         [](p p1, p, fs::error* err) {
             BOTH_FORMS(fs::permissions, p1, 0600);
             return std::string("done");
         },
         {"missing"},
         {"file"},
         "done"},
        {"create_hard_link",
         [](p p1, p p2, fs::error* err) {
             BOTH_FORMS(fs::create_hard_link, p1, p2);
             return std::string("done");
         },
         {"file", "link"},
         {"file", "hard"},
         "done"},
        {"is_empty",
         [](p p1, p, fs::error* err) { return text(BOTH_FORMS(fs::is_empty, p1)); },
         {"missing"},
         {"dir"},
         "false"},
        {"directory_iterator",
         [](p p1, p, fs::error* err) {
             return names(err ? fs::directory_iterator(p1, *err) : fs::directory_iterator(p1), err);
         },
         {"file"},
         {"dir"},
         "end"},
        {"recursive_directory_iterator",
         [](p p1, p, fs::error* err) {
             return names(err ? fs::recursive_directory_iterator(p1, *err)
                              : fs::recursive_directory_iterator(p1),
                          err);
         },
         {"file"},
         {"dir"},
         "end"},
        {"recursive_directory_iterator_options",
         [](p p1, p, fs::error* err) {
             fs::walk_options o;
             o.follow_links = true;
             return names(err ? fs::recursive_directory_iterator(p1, o, *err)
                              : fs::recursive_directory_iterator(p1, o),
                          err);
         },
         {"loop"},
         {"dir"},
         "end"},
        {"directory_entry_status",
         [](p p1, p p2, fs::error* err) {
             return ask_entry(p1, p2, [&](const fs::directory_entry& e) {
                 return text(err ? e.status(*err) : e.status());
             });
         },
         {".", "loop"},
         {".", "link"},
         text(fs::file_status())},
        // The entry's own status and kind: a link is an answer, not a
        // failure (the failures are the walk's tests').
        {"directory_entry_symlink_status",
         [](p p1, p p2, fs::error* err) {
             return ask_entry(p1, p2, [&](const fs::directory_entry& e) {
                 return text(err ? e.symlink_status(*err) : e.symlink_status());
             });
         },
         {".", "loop"},
         {".", "file"},
         text(fs::file_status()),
         false},
        {"directory_entry_type",
         [](p p1, p p2, fs::error* err) {
             return ask_entry(p1, p2, [&](const fs::directory_entry& e) {
                 return std::to_string(static_cast<int>(err ? e.type(*err) : e.type()));
             });
         },
         {".", "loop"},
         {".", "dir"},
         "0",
         false},
        // The count on failure is the entries removed before it (none here:
        // the first look fails); its tests count what is gone.
        {"remove_all",
         [](p p1, p, fs::error* err) { return std::to_string(BOTH_FORMS(fs::remove_all, p1)); },
         {"loop/x"},
         {"dir"},
         "0"},
        {"remove",
         [](p p1, p, fs::error* err) { return text(BOTH_FORMS(fs::remove, p1)); },
         {"dir"},
         {"file"},
         "false"},
        // Nothing to remove is an answer, not a failure.
        {"remove_not_found",
         [](p p1, p, fs::error* err) { return text(BOTH_FORMS(fs::remove, p1)); },
         {"file/x"},
         {"link"},
         "false",
         false},
        {"rename",
         [](p p1, p p2, fs::error* err) {
             BOTH_FORMS(fs::rename, p1, p2);
             return std::string("done");
         },
         {"file", "dir"},
         {"file", "moved"},
         "done"},
        {"copy_file",
         [](p p1, p p2, fs::error* err) {
             BOTH_FORMS(fs::copy_file, p1, p2);
             return std::string("done");
         },
         {"file", "link"},
         {"file", "copy"},
         "done"},
        {"create_symlink",
         [](p, p p2, fs::error* err) {
             BOTH_FORMS(fs::create_symlink, P("file"), p2);
             return std::string("done");
         },
         {"", "link"},
         {"", "new"},
         "done"},
        {"create_symlink_text",
         [](p, p p2, fs::error* err) {
             BOTH_FORMS(fs::create_symlink_text, std::string("./file"), p2);
             return std::string("done");
         },
         {"", "dir"},
         {"", "new"},
         "done"},
        {"read_symlink",
         [](p p1, p, fs::error* err) { return BOTH_FORMS(fs::read_symlink, p1).string(); },
         {"file"},
         {"link"},
         ""},
        {"read_symlink_text",
         [](p p1, p, fs::error* err) { return BOTH_FORMS(fs::read_symlink_text, p1); },
         {"missing"},
         {"link"},
         ""},
        {"last_write_time_ns",
         [](p p1, p, fs::error* err) {
             return std::to_string(BOTH_FORMS(fs::last_write_time_ns, p1));
         },
         {"loop"},
         {"file"},
         "0"},
        {"last_write_time_ns_set",
         [](p p1, p, fs::error* err) {
             BOTH_FORMS(fs::last_write_time_ns, p1, std::int64_t{-1});
             return std::string("done");
         },
         {"missing"},
         {"file"},
         "done"},
        {"write_file_atomic",
         [](p p1, p, fs::error* err) {
             BOTH_FORMS(fs::write_file_atomic, p1, std::string("data"), fs::publish::no_replace);
             return std::string("done");
         },
         {"file"},
         {"new"},
         "done"},
        {"copy_file_atomic",
         [](p p1, p p2, fs::error* err) {
             BOTH_FORMS(fs::copy_file_atomic, p1, p2, fs::publish::no_replace);
             return std::string("done");
         },
         {"file", "link"},
         {"file", "copy"},
         "done"},
        // The new directory's name is random: the answer is its parent and
        // the length of its name, and it is removed again (by the system
        // itself) so that both runs leave the same disk.
        {"create_temp_directory",
         [](p p1, p, fs::error* err) {
             const fs::path made = BOTH_FORMS(fs::create_temp_directory, p1, std::string("t-"));
             if (made.empty())
                 return std::string();
             if (::rmdir(made.string().c_str()) != 0)
                 return "not a directory: " + made.string();
             return made.branch_path().leaf() + " " + std::to_string(made.leaf().size());
         },
         {"missing"},
         {"dir"},
         ""},
        {"current_path",
         [](p, p, fs::error* err) {
             return err ? fs::current_path(*err).string() : fs::current_path().string();
         },
         {},
         {},
         "",
         true,
         true},
        // Before any other initial_path of this process: the failing case is
        // the first call, and the one that succeeds fixes the value.
        {"initial_path",
         [](p, p, fs::error* err) {
             const fs::path& got = err ? fs::initial_path(*err) : fs::initial_path();
             // The succeeding forms answer the one stored object.
             return got.string() + (!got.empty() && &got == &fs::initial_path() ? " kept" : "");
         },
         {},
         {},
         "",
         true,
         true,
         true},
        {"system_complete",
         [](p, p, fs::error* err) {
             const fs::path rel("rel");
             return (err ? fs::system_complete(rel, *err) : fs::system_complete(rel)).string();
         },
         {},
         {},
         "",
         true,
         true},
    };
}

#undef BOTH_FORMS

INSTANTIATE_TEST_SUITE_P(Table, NonThrowingForms, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<nothrow_case>& info) {
                             return std::string(info.param.name);
                         });

// A failure of the first read leaves the end iterator, the failure being the
// one the throwing constructor throws, and an empty path fails as ENOENT.
TEST(NonThrowingIterator, EmptyPathLeavesTheEndIterator) {
    fs::error err;
    const fs::directory_iterator it(fs::path(), err);
    EXPECT_EQ(it, fs::directory_iterator());
    const std::optional<fs::filesystem_error> thrown =
        caught_error([] { fs::directory_iterator{fs::path()}; });
    ASSERT_TRUE(thrown);
    expect_same_failure(err, *thrown);
    EXPECT_EQ(err.system_code(), ENOENT);
}

} // namespace
