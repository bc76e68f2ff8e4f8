// A path may hold any bytes, a NUL byte included (text from another program
// or a peer, taken under native or no_check). The system would read such a
// text only up to that byte and act on another entry, so no operation ever
// hands it over: each behaves as if the system had refused the call with
// EINVAL.

#include "entry_tree.hpp"
#include "fs_error_capture.hpp"

#include "filesystem/compound_operations.hpp"
#include "filesystem/operations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using test_support::entry_tree;
using test_support::expected_error;
using test_support::lexists;
using test_support::native_path;

namespace {

// Where the NUL byte stands: inside the text, at its end, alone, and behind
// a free name (dir + "_new"), which a call given the part before the byte
// would create.
std::vector<std::string> nul_texts(const std::string& dir) {
    using namespace std::string_literals;
    return {dir + "\0/inside"s, dir + "\0"s, "\0"s, dir + "_new\0"s};
}

// Compares what op throws with want, all but what(): as a C string, the
// message ends at the path's NUL byte.
std::string mismatch(const std::function<void()>& op, const expected_error& want) {
    const auto e = test_support::caught_error(op);
    if (!e)
        return "did not throw";
    std::string diff;
    if (e->who() != want.who)
        diff += "who is " + e->who() + "; ";
    if (e->path1().string() != want.path1 || e->path2().string() != want.path2)
        diff += "the paths differ; ";
    if (e->system_code() != want.sys || e->category_code() != want.code)
        diff += "system_code is " + std::to_string(e->system_code()) + "; ";
    return diff;
}

} // namespace

TEST(EmbeddedNul, QueriesAnswerAsForAnyOtherFailure) {
    entry_tree t;
    for (const std::string& text : nul_texts(t.dir)) {
        const fs::path p = native_path(text);
        SCOPED_TRACE(text.size());
        // EINVAL is neither ENOENT nor ENOTDIR: the entry may exist.
        EXPECT_TRUE(fs::exists(p));
        EXPECT_FALSE(fs::symbolic_link_exists(p));
        // One of the two records cannot be read: not the same file.
        EXPECT_FALSE(fs::equivalent(p, native_path(t.dir)));
        EXPECT_FALSE(fs::equivalent(native_path(t.dir), p));
    }
}

TEST(EmbeddedNul, EveryThrowingOperationReportsEinval) {
    entry_tree t;
    const std::string target = t.scratch / "target";
    for (const std::string& text : nul_texts(t.dir)) {
        const fs::path p = native_path(text);
        SCOPED_TRACE(text.size());
        const auto one = [&](const char* op) {
            return expected_error{std::string("ketra::filesystem::") + op,
                                  text,
                                  "",
                                  EINVAL,
                                  fs::unmapped_system_failure,
                                  ""};
        };
        const auto two = [&](const char* op, const std::string& p1, const std::string& p2) {
            return expected_error{std::string("ketra::filesystem::") + op,
                                  p1,
                                  p2,
                                  EINVAL,
                                  fs::unmapped_system_failure,
                                  ""};
        };
        const struct {
            std::function<void()> op;
            expected_error error;
        } rows[] = {
            {[&] { fs::is_directory(p); }, one("is_directory")},
            {[&] { fs::file_size(p); }, one("file_size")},
            {[&] { fs::last_write_time(p); }, one("last_write_time")},
            {[&] { fs::last_write_time(p, 1); }, one("last_write_time")},
            {[&] { fs::equivalent(p, p); }, one("equivalent")},
            {[&] { fs::is_empty(p); }, one("is_empty")},
            {[&] { fs::create_directory(p); }, one("create_directory")},
            {[&] { fs::remove(p); }, one("remove")},
            // The removal's first look at the entry is the one refused.
            {[&] { fs::remove_all(p); }, one("is_directory")},
            {[&] { fs::directory_iterator it(p); }, one("directory_iterator constructor")},
            {[&] { fs::copy_file(p, native_path(target)); }, two("copy_file", text, target)},
            {[&] { fs::copy_file(native_path(t.file), p); }, two("copy_file", t.file, text)},
            {[&] { fs::rename(p, native_path(target)); }, two("rename", text, target)},
            {[&] { fs::rename(native_path(t.file), p); }, two("rename", t.file, text)},
            {[&] { fs::create_symlink(p, native_path(target)); },
             two("create_symlink", text, target)},
            {[&] { fs::create_symlink(native_path(t.file), p); },
             two("create_symlink", t.file, text)},
            {[&] { fs::create_hard_link(p, native_path(target)); },
             two("create_hard_link", text, target)},
            {[&] { fs::create_hard_link(native_path(t.file), p); },
             two("create_hard_link", t.file, text)},
            {[&] { fs::write_file_atomic(p, "x"); }, one("write_file_atomic")},
            {[&] { fs::copy_file_atomic(p, native_path(target)); },
             two("copy_file_atomic", text, target)},
            {[&] { fs::copy_file_atomic(native_path(t.file), p); },
             two("copy_file_atomic", t.file, text)},
            {[&] { fs::create_temp_directory(p, "tmp"); }, one("create_temp_directory")},
            {[&] { fs::read_symlink(p); }, one("read_symlink")},
            {[&] { fs::read_symlink_text(p); }, one("read_symlink_text")},
            {[&] { fs::create_symlink_text(text, native_path(target)); },
             two("create_symlink_text", text, target)},
            {[&] { fs::create_symlink_text("x", p); }, two("create_symlink_text", "x", text)},
        };
        for (const auto& r : rows) {
            SCOPED_TRACE(r.error.who);
            EXPECT_EQ("", mismatch(r.op, r.error));
        }
    }
    // The same for a prefix of a temporary directory's name.
    using namespace std::string_literals;
    EXPECT_EQ("", mismatch([&] { fs::create_temp_directory(native_path(t.dir), "a\0b"s); },
                           {"ketra::filesystem::create_temp_directory", t.dir, "", EINVAL,
                            fs::unmapped_system_failure, ""}));
    EXPECT_FALSE(lexists(t.dir + "/a")); // where the text before the byte would lead
    // Nothing was created, removed or moved: not the part before the byte,
    // not anything else.
    EXPECT_FALSE(lexists(target));
    EXPECT_FALSE(lexists(t.dir + "_new"));
    EXPECT_TRUE(lexists(t.dir + "/inside"));
    EXPECT_TRUE(lexists(t.file));
}

// A rename onto a target holding a NUL byte, where the part before the byte
// names a free entry: nothing moves there.
TEST(EmbeddedNul, RenameOntoSuchATargetMovesNothing) {
    entry_tree t;
    using namespace std::string_literals;
    const std::string to = t.scratch / "new\0"s;
    EXPECT_EQ("", mismatch([&] { fs::rename(native_path(t.file), native_path(to)); },
                           {"ketra::filesystem::rename", t.file, to, EINVAL,
                            fs::unmapped_system_failure, ""}));
    EXPECT_TRUE(lexists(t.file));
    EXPECT_FALSE(lexists(t.scratch / "new"));
}

// create_directories asks about each level; the first refusal ends it.
TEST(EmbeddedNul, CreateDirectoriesCreatesNothing) {
    entry_tree t;
    using namespace std::string_literals;
    const std::string text = t.scratch / "a\0/b"s;
    EXPECT_THROW(fs::create_directories(native_path(text)), fs::filesystem_error);
    EXPECT_FALSE(lexists(t.scratch / "a"));
}
