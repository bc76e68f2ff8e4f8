// temp_directory_path and create_temp_directory: where temporary files go,
// and private directories made in one exclusive step, with names that stay
// unique however many threads make them.

#include "entry_tree.hpp"

#include "filesystem/operations.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = ketra::filesystem;
using test_support::entry_tree;
using test_support::error_mismatch;
using test_support::expected_error;
using test_support::lexists;
using test_support::native_path;

namespace {

const std::string who = "ketra::filesystem::create_temp_directory";

// Sets TMPDIR (or unsets it, for null) for as long as it lives.
class tmpdir_set_to {
public:
    explicit tmpdir_set_to(const char* value) {
        const char* old = std::getenv("TMPDIR");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        if (value != nullptr)
            ::setenv("TMPDIR", value, 1);
        else
            ::unsetenv("TMPDIR");
    }
    ~tmpdir_set_to() {
        if (m_had)
            ::setenv("TMPDIR", m_old.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    tmpdir_set_to(const tmpdir_set_to&) = delete;
    tmpdir_set_to& operator=(const tmpdir_set_to&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

bool random_part_ok(const std::string& s) {
    if (s.size() != 12)
        return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

std::size_t entries_in(const std::string& dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const struct dirent* e = ::readdir(d))
            n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
        ::closedir(d);
    }
    return n;
}

} // namespace

// TMPDIR when it names a directory, also through a link and with names no
// portable check would take; otherwise "/tmp".
TEST(TempDirectoryPath, TmpdirWhenItNamesADirectoryElseTmp) {
    entry_tree t;
    const std::string odd = t.scratch / "my temp";
    test_support::make_dir(odd);
    const struct {
        const char* tmpdir;
        std::string expected;
    } rows[] = {
        {nullptr, "/tmp"},           {"", "/tmp"},
        {t.dir.c_str(), t.dir},      {t.link_to_dir.c_str(), t.link_to_dir},
        {odd.c_str(), odd},          {t.file.c_str(), "/tmp"},
        {t.missing.c_str(), "/tmp"}, {t.dangling.c_str(), "/tmp"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tmpdir != nullptr ? r.tmpdir : "(unset)");
        const tmpdir_set_to env(r.tmpdir);
        EXPECT_EQ(fs::temp_directory_path().string(), r.expected);
    }
}

// A new directory of mode 0700 named prefix and 12 characters of [0-9A-Za-z],
// returned as parent with that name; an empty prefix is allowed.
TEST(CreateTempDirectory, MakesAPrivateDirectoryNamedByThePrefix) {
    test_support::scratch_dir s;
    const mode_t mask = ::umask(0022);
    for (const std::string prefix : {"build-", "", "a.b c"}) {
        SCOPED_TRACE("prefix '" + prefix + "'");
        const fs::path made = fs::create_temp_directory(native_path(s.str()), prefix);
        EXPECT_EQ(made.branch_path().string(), s.str());
        const std::string leaf = made.leaf();
        ASSERT_EQ(leaf.compare(0, prefix.size(), prefix), 0) << leaf;
        EXPECT_TRUE(random_part_ok(leaf.substr(prefix.size()))) << leaf;
        struct stat st {};
        ASSERT_EQ(0, ::lstat(made.string().c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0700, st.st_mode & 07777);
        EXPECT_EQ(0u, entries_in(made.string()));
    }
    ::umask(mask);
    EXPECT_EQ(3u, entries_in(s.str()));
}

// Threads that make directories in one parent at the same time all get
// directories of their own.
TEST(CreateTempDirectory, NamesAreUniqueUnderManyThreads) {
    test_support::scratch_dir s;
    constexpr int threads = 8;
    constexpr int each = 250;
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            for (int n = 0; n < each; ++n)
                made[i].push_back(fs::create_temp_directory(native_path(s.str()), "t").string());
        });
    for (std::thread& th : pool)
        th.join();
    std::set<std::string> all;
    for (const auto& list : made)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), std::size_t(threads * each));
    EXPECT_EQ(entries_in(s.str()), std::size_t(threads * each));
}

// Every refusal names the parent and makes nothing.
TEST(CreateTempDirectory, Refusals) {
    entry_tree t;
    const struct {
        std::string parent;
        std::string prefix;
        int err;
        fs::error_code code;
    } rows[] = {
        {t.missing, "t", ENOENT, fs::no_such_entry},
        {t.file, "t", ENOTDIR, fs::not_a_directory},
        {t.dangling, "t", ENOENT, fs::no_such_entry},
        {t.dir, "sub/t", EINVAL, fs::unmapped_system_failure},
        {t.dir, std::string(250, 'x'), ENAMETOOLONG, fs::name_too_long},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.parent + ", prefix of " + std::to_string(r.prefix.size()) + " bytes");
        EXPECT_EQ(
            "", error_mismatch([&] { fs::create_temp_directory(native_path(r.parent), r.prefix); },
                               {who, r.parent, "", r.err, r.code, ""}));
    }
    EXPECT_EQ(1u, entries_in(t.dir));
    EXPECT_FALSE(lexists(t.missing));

    // A parent the user may not write to.
    test_support::shared_scratch_dir s;
    const std::string ro = s / "ro";
    test_support::make_dir(ro, 0755);
    const int rc = test_support::run_unprivileged([&] {
        return test_support::child_status(
            error_mismatch([&] { fs::create_temp_directory(native_path(ro), "t"); },
                           {who, ro, "", EACCES, fs::access_denied, ""}));
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0u, entries_in(ro));
}
