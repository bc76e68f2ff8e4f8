// The system-call sweep of directory iteration and the emptiness test, and
// iteration going on after a failed read. The tests these cases join live in
// syscall_sweep.cpp.

#include "fault_injection.hpp"
#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::answer;
using sweep::basic_tree;
using sweep::case_name;
using sweep::expectation;
using sweep::failure;
using sweep::is_read;
using sweep::name_after;
using sweep::op_case;
using sweep::outcome;
using sweep::P;
using sweep::SyscallSweep;
using sweep::text;
using sweep::thrown;

namespace {

// A failure while a directory iterator lists dir (rel "dir" of the root),
// where a complete listing answers done. A failed read names the directory
// with the entry read last, or with the placeholder "dummy" before the first.
std::optional<expectation> iteration_failure(const failure& f, const std::string& dir,
                                             const std::string& done) {
    if (f.fn == "opendir" && f.rel == "dir")
        return expectation{thrown("directory_iterator constructor", dir, f.err)};
    if (is_read(f.fn))
        return expectation{thrown("directory_iterator::operator++",
                                  dir + "/" + name_after(dir, f.nth - 1), f.err)};
    // No thread-safe reads: plain readdir does; a failed close of the
    // finished stream is nobody's business.
    if (f.fn == "sysconf" || f.fn == "closedir")
        return expectation{answer(done)};
    return std::nullopt;
}

std::vector<op_case> directory_iterator_cases() {
    std::vector<op_case> v;

    // dir holds x only.
    v.push_back({"directory_iterator", basic_tree,
                 [](const std::string& root) {
                     std::string names;
                     for (fs::directory_iterator it(P(root + "/dir")), end; it != end; ++it)
                         names += it->leaf() + ";";
                     return names;
                 },
                 "x;",
                 [](const failure& f, const std::string& root) {
                     return iteration_failure(f, root + "/dir", "x;");
                 }});
    // The error& form stops at its first failure, as the throwing form does.
    v.back().call_err = [](const std::string& root, fs::error& err) {
        std::string names;
        for (fs::directory_iterator it(P(root + "/dir"), err), end; !err && it != end;
             it.increment(err))
            names += it->leaf() + ";";
        return err ? std::string() : names;
    };
    v.push_back(v.back());
    v.back().name = "directory_iterator_plain_readdir";
    v.back().plain_readdir = true;

    v.push_back({"is_empty", basic_tree,
                 [](const std::string& root) { return text(fs::is_empty(P(root + "/dir"))); },
                 "false",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if (f.fn == "stat" && f.rel == "dir")
                         return std::optional<expectation>(
                             expectation{thrown("is_empty", root + "/dir", f.err)});
                     return iteration_failure(f, root + "/dir", "false");
                 }});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return text(fs::is_empty(P(root + "/dir"), err));
    };
    v.back().failed_answer = "false";

    return v;
}

INSTANTIATE_TEST_SUITE_P(DirectoryIterator, SyscallSweep,
                         ::testing::ValuesIn(directory_iterator_cases()), case_name);

// A failed read leaves the iterator as it was: it still names the entry read
// last, and advancing it again goes on with the entries not yet read; by ++
// and by increment(err) alike.
TEST(SyscallSweepIterator, AfterAFailedReadIterationGoesOn) {
    test_support::scratch_dir scratch;
    for (const char* name : {"a", "b", "c"})
        test_support::write_file(scratch / name);
    const fs::directory_iterator end;
    for (const bool err_form : {false, true}) {
        // Advances it, the failure of its read described as outcome.
        auto advance_it = [err_form](fs::directory_iterator& it) {
            if (!err_form)
                return sweep::run([&] {
                    ++it;
                    return std::string("advanced");
                });
            fs::error err;
            it.increment(err);
            return err ? sweep::failure_of(err) : answer("advanced");
        };
        for (int failing = 1; failing <= 3; ++failing) { // the third advance reaches the end
            SCOPED_TRACE("advance " + std::to_string(failing) + " fails, in " +
                         sweep::form_name(err_form));
            fs::directory_iterator it(P(scratch.str()));
            const int fds = test_support::count_open_fds();
            std::set<std::string> names = {it->leaf()};
            for (int advance = 1; it != end; ++advance) {
                if (advance != failing) {
                    ++it;
                } else {
                    const std::string held = it->string();
                    fault::plan plan;
                    plan.fail_at = 2; // the read after the question about thread-safe reads
                    plan.err = EIO;
                    const outcome got = [&] {
                        const fault::armed armed(plan);
                        return advance_it(it);
                    }();
                    ASSERT_EQ(fault::calls().size(), 2u);
                    EXPECT_TRUE(is_read(fault::calls()[1].fn));
                    EXPECT_EQ(got, thrown("directory_iterator::operator++", held, EIO));
                    ASSERT_NE(it, end);
                    EXPECT_EQ(it->string(), held);
                    EXPECT_EQ(test_support::count_open_fds(), fds);
                    EXPECT_EQ(advance_it(it), answer("advanced")); // the failed read again
                }
                if (it != end)
                    names.insert(it->leaf());
            }
            EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c"}));
        }
    }
}

} // namespace
