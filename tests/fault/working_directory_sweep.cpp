// The system-call sweep of current_path and system_complete, run inside the
// fixture, and initial_path retrying a failed first read. The tests these
// cases join live in syscall_sweep.cpp.

#include "fault_injection.hpp"
#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::answer;
using sweep::basic_tree;
using sweep::case_name;
using sweep::expectation;
using sweep::failure;
using sweep::op_case;
using sweep::outcome;
using sweep::SyscallSweep;
using sweep::thrown;

namespace {

// The working directory the program started in, read before any sweep arms
// the injector.
const std::string home = [] {
    char buf[4096];
    return std::string(::getcwd(buf, sizeof buf) != nullptr ? buf : "/");
}();

// Runs in another working directory for as long as it lives. The change is
// made by the system call itself, past the injector, which would otherwise
// count and fail it as one of the operation's calls.
class in_directory {
public:
    explicit in_directory(const std::string& dir) {
        if (::syscall(SYS_chdir, dir.c_str()) != 0)
            throw std::runtime_error("cannot enter " + dir);
    }
    ~in_directory() {
        if (::syscall(SYS_chdir, home.c_str()) != 0)
            std::abort();
    }
    in_directory(const in_directory&) = delete;
    in_directory& operator=(const in_directory&) = delete;
};

// Reading the working directory: ERANGE only makes the buffer grow; any
// other failure is reported with an empty path.
std::optional<expectation> cwd_failure(const failure& f, const std::string&) {
    if (f.fn != "getcwd")
        return std::nullopt;
    if (f.err == ERANGE)
        return expectation{answer("cwd")};
    return expectation{thrown("current_path", "", f.err)};
}

std::vector<op_case> working_directory_cases() {
    std::vector<op_case> v;

    // Run inside the fixture, whose path needs more than the first 32 bytes.
    v.push_back({"current_path", basic_tree,
                 [](const std::string& root) {
                     const in_directory cd(root);
                     const std::string p = fs::current_path().string();
                     return p == root ? std::string("cwd") : p;
                 },
                 "cwd", cwd_failure});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        const in_directory cd(root);
        const std::string p = fs::current_path(err).string();
        return p == root ? std::string("cwd") : p;
    };
    v.push_back({"system_complete", basic_tree,
                 [](const std::string& root) {
                     const in_directory cd(root);
                     const std::string p = fs::system_complete(fs::path("rel")).string();
                     return p == root + "/rel" ? std::string("cwd") : p;
                 },
                 "cwd", cwd_failure});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        const in_directory cd(root);
        const std::string p = fs::system_complete(fs::path("rel"), err).string();
        if (err) // nothing more to allocate while memory may be running out
            return std::string();
        return p == root + "/rel" ? std::string("cwd") : p;
    };

    // Changing the working directory: one call; the sweep's own directory is
    // given back afterwards.
    v.push_back({"current_path_change", basic_tree,
                 [](const std::string& root) {
                     const in_directory back_home(home);
                     fs::current_path(sweep::P(root + "/dir"));
                     return std::string("done");
                 },
                 "done",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     if (f.fn != "chdir")
                         return std::nullopt;
                     return expectation{thrown("current_path", root + "/dir", f.err)};
                 }});

    return v;
}

INSTANTIATE_TEST_SUITE_P(WorkingDirectory, SyscallSweep,
                         ::testing::ValuesIn(working_directory_cases()), case_name);

// The first reading of the initial path fails and leaves it unset; the next
// call reads it; from then on it is the same object and no call reads the
// working directory again, wherever that is now.
TEST(SyscallSweepInitialPath, AFailedFirstReadIsRetriedAndASuccessIsKept) {
    test_support::scratch_dir scratch;
    const int rc = test_support::run_in_child([&] {
        fault::plan once;
        once.fail_at = 1;
        once.err = EACCES;
        outcome first;
        {
            const fault::armed armed(once);
            first = sweep::run([] { return fs::initial_path().string(); });
        }
        if (!(first == thrown("current_path", "", EACCES)))
            return 1;
        const fs::path* kept = nullptr;
        {
            const fault::armed armed;
            kept = &fs::initial_path();
        }
        if (kept->string() != home || fault::calls().empty())
            return 2;
        const in_directory cd(scratch.str());
        fault::plan all;
        all.fail_at = 1;
        all.err = EIO;
        all.from_then_on = true;
        const fault::armed armed(all);
        return &fs::initial_path() == kept && fault::calls().empty() ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
