// The worked examples of the user guide (docs/guide.md), run against the
// library: each table row and each code comment that states a result. A
// change that makes the guide wrong shows here.

#include "entry_tree.hpp"
#include "fs_error_capture.hpp"
#include "path_elements.hpp"

#include "filesystem/filesystem.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using test_support::caught_error;
using test_support::elements_forward;

// "The default check": replaced first thing, then refusing a long extension;
// a second replacement throws. In a child, since the default is the
// process's; first in this file, since every other test here uses it.
TEST(GuideExamples, DefaultCheckReplacedFirst) {
    if (!fs::path::default_name_check_writable())
        GTEST_SKIP() << "the default check is in use already: run this test in a process of its "
                        "own, as CTest does";
    const int rc = test_support::run_in_child([] {
        fs::path::default_name_check(fs::portable_file_name);
        const fs::path ok("report.txt");
        const auto refused = caught_error([] { fs::path("report.text"); });
        const auto late = caught_error([] { fs::path::default_name_check(fs::portable_name); });
        if (!refused || !late)
            return 1;
        return std::string(late->what()) ==
                       "ketra::filesystem::default_name_check: default name check already set"
                   ? 0
                   : 2;
    });
    EXPECT_EQ(0, rc);
}

// "Paths": the table of sources and stored texts.
TEST(GuideExamples, StoredTexts) {
    const std::pair<const char*, const char*> rows[] = {
        {"a/", "a"},      {"a/./b", "a/b"}, {"./a/b", "a/b"}, {".", "."},      {"./", "."},
        {"a/..", "a/.."}, {"../a", "../a"}, {"/..", "/"},     {"/../a", "/a"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.second, fs::path(r.first).string()) << r.first;
}

// "Paths": the decomposition example and the element, ordering and
// normalization examples after it.
TEST(GuideExamples, QueriesOnOnePath) {
    const fs::path p("/usr/lib/x.tar.gz");
    EXPECT_EQ("x.tar.gz", p.leaf());
    EXPECT_EQ("/usr/lib", p.branch_path().string());
    EXPECT_EQ("usr/lib/x.tar.gz", p.relative_path().string());
    EXPECT_EQ("/", p.root_directory());
    EXPECT_TRUE(p.is_complete());
    EXPECT_EQ(".gz", fs::extension(p));
    EXPECT_EQ("x.tar", fs::basename(p));
    EXPECT_EQ("/usr/lib/x.tar.bz2", fs::change_extension(p, ".bz2").string());

    EXPECT_EQ((std::vector<std::string>{"/", "usr", "lib"}),
              elements_forward(fs::path("/usr/lib")));
    EXPECT_TRUE(fs::path("a/b") < fs::path("a.b"));
    EXPECT_EQ(std::hash<fs::path>()(fs::path("a/./b")), std::hash<fs::path>()(fs::path("a/b")));

    const std::pair<const char*, const char*> normalized[] = {
        {"a/b/../c", "a/c"}, {"a/..", "."}, {"/a/../..", "/"}, {"../a/..", ".."}, {"", ""}};
    for (const auto& r : normalized) {
        fs::path n(r.first);
        EXPECT_EQ(r.second, n.normalize().string()) << r.first;
    }
    EXPECT_EQ("/", fs::path("/").leaf());
}

// "Paths": the warning about the C library's basename, and the qualified call.
TEST(GuideExamples, UnqualifiedBasenameMeetsTheCLibrary) {
    using namespace ketra::filesystem;
    EXPECT_STREQ("file.txt", basename("dir/file.txt")); // the C library's
    EXPECT_EQ("file", fs::basename(fs::path("dir/file.txt")));
}

// "Name checking": what the default check refuses, and how names from
// elsewhere get in.
TEST(GuideExamples, NameChecking) {
    for (const char* refused : {"a b", ".profile", "a//b"}) {
        SCOPED_TRACE(refused);
        const auto e = caught_error([&] { fs::path p(refused); });
        ASSERT_TRUE(e);
        EXPECT_EQ("ketra::filesystem::path", e->who());
    }
    EXPECT_EQ("My Documents", fs::path("My Documents", fs::native).string());

    const fs::path dir("dir");
    const fs::path entry("dir/notes 2026.txt", fs::no_check);
    EXPECT_TRUE(caught_error([&] { dir / entry.leaf(); }));
    EXPECT_EQ("dir/notes 2026.txt", (dir / fs::path(entry.leaf(), fs::no_check)).string());

    const fs::path odd("a//b", fs::native);
    EXPECT_EQ("a//b", odd.string());
    EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), elements_forward(odd));
}

// "Errors": a string in place of a path goes through the default check.
TEST(GuideExamples, ExistsOfAStringChecksTheName) {
    const std::string name = "notes 2026.txt";
    const auto e = caught_error([&] { fs::exists(name); });
    ASSERT_TRUE(e);
    EXPECT_EQ("ketra::filesystem::path", e->who());
    EXPECT_FALSE(fs::exists(fs::path(name, fs::native)));
}

// "Errors": the four shapes of what(), exactly as printed, and a name with a
// newline, shown as it is. Relative paths, in a scratch directory of a child.
TEST(GuideExamples, MessageShapes) {
    test_support::scratch_dir s;
    const int rc = test_support::run_in_child([&] {
        if (::chdir(s.str().c_str()) != 0)
            return 10;
        test_support::make_dir("data");
        test_support::write_file("a", "a");
        test_support::write_file("b", "b");
        const std::string want[] = {
            "ketra::filesystem::file_size: \"data\": invalid: is a directory",
            "ketra::filesystem::is_directory: \"data/in\": No such file or directory",
            "ketra::filesystem::copy_file: \"a\", \"b\": File exists",
            "ketra::filesystem::is_directory: \"two\nlines\": No such file or directory",
        };
        const auto got = {
            caught_error([] { fs::file_size(fs::path("data")); }),
            caught_error([] { fs::is_directory(fs::path("data/in")); }),
            caught_error([] { fs::copy_file(fs::path("a"), fs::path("b")); }),
            caught_error([] { fs::is_directory(fs::path("two\nlines", fs::native)); }),
        };
        int i = 0;
        for (const auto& e : got) {
            if (!e || e->what() != want[i])
                return 1 + i;
            ++i;
        }
        return 0;
    });
    EXPECT_EQ(0, rc) << "the row that differs, counted from 1";
}

// "Links, permissions and times": the three examples.
TEST(GuideExamples, LinksAndTimes) {
    test_support::scratch_dir s;
    const int rc = test_support::run_in_child([&] {
        if (::chdir(s.str().c_str()) != 0)
            return 10;
        test_support::make_dir("app");
        fs::create_symlink(fs::path("../shared/config"), fs::path("app/config"));
        if (fs::read_symlink(fs::path("app/config")).string() != "../shared/config")
            return 1;
        fs::create_symlink_text("dir/", fs::path("only_a_dir"));
        if (fs::read_symlink_text(fs::path("only_a_dir")) != "dir/" ||
            fs::read_symlink(fs::path("only_a_dir")).string() != "dir")
            return 3;

        const fs::path from("from");
        const fs::path to("to");
        test_support::write_file("from", "data");
        const struct timespec t[2] = {{1, 0}, {1500000000, 123456789}};
        if (::utimensat(AT_FDCWD, "from", t, 0) != 0)
            return 11;
        fs::copy_file(from, to);
        fs::last_write_time_ns(to, fs::last_write_time_ns(from));
        struct stat st {};
        if (::stat("to", &st) != 0 || st.st_mtim.tv_sec != 1500000000 ||
            st.st_mtim.tv_nsec != 123456789)
            return 2;
        return 0;
    });
    EXPECT_EQ(0, rc);
}

// The carry-on listing of the non-throwing forms: every entry of a readable
// directory, and a directory that cannot be opened held in err.
TEST(GuideExamples, ListingWithoutExceptions) {
    test_support::scratch_dir scratch;
    for (const char* name : {"a", "b"})
        test_support::write_file(scratch / name);
    auto listing = [](const fs::path& dir, fs::error& err) {
        std::vector<std::string> names;
        for (fs::directory_iterator it(dir, err), end; it != end; it.increment(err))
            if (!err)
                names.push_back(it->leaf());
        std::sort(names.begin(), names.end());
        return names;
    };
    fs::error err;
    EXPECT_EQ(listing(fs::path(scratch.str(), fs::native), err),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(err);
    const fs::path missing(scratch / "missing", fs::native);
    EXPECT_TRUE(listing(missing, err).empty());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.who(), "ketra::filesystem::directory_iterator constructor");
    EXPECT_EQ(err.path1().string(), missing.string());
    EXPECT_EQ(err.system_code(), ENOENT);
}

// "Walking a whole tree": the bytes of the regular files, by each entry's
// type; and the loop that carries on after an error, with try and as the
// plain loop of the non-throwing forms, over a tree with a directory that
// cannot be read (by an unprivileged user).
TEST(GuideExamples, WalkingATree) {
    test_support::shared_scratch_dir s;
    const std::string root = s / "root";
    test_support::make_dir(root);
    test_support::write_file(root + "/a", "12345");
    test_support::make_dir(root + "/sub");
    test_support::write_file(root + "/sub/b", "123");
    test_support::make_symlink("a", root + "/link");
    test_support::make_dir(root + "/locked");
    test_support::write_file(root + "/locked/c", "1");
    ASSERT_EQ(0, ::mkfifo((root + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, ::chmod((root + "/locked").c_str(), 0));
    const int rc = test_support::run_unprivileged([&] {
        std::uintmax_t bytes = 0;
        int entries = 0;
        int errors = 0;
        fs::recursive_directory_iterator it(fs::path(root, fs::native));
        for (const fs::recursive_directory_iterator end; it != end;) {
            ++entries;
            if (it->type() == fs::file_type::regular)
                bytes += it->status().size();
            for (;;) {
                try {
                    ++it;
                    break;
                } catch (const fs::filesystem_error& e) {
                    errors += e.path1().string() == root + "/locked" ? 1 : 100;
                    if (it == end)
                        break;
                }
            }
        }
        if (bytes != 8 || entries != 6 || errors != 1)
            return 1;
        // The same walk as a plain loop through the non-throwing forms.
        bytes = 0;
        entries = 0;
        errors = 0;
        fs::error err;
        for (fs::recursive_directory_iterator it(fs::path(root, fs::native), err), end; it != end;
             it.increment(err)) {
            if (err) {
                errors += err.path1().string() == root + "/locked" ? 1 : 100;
                continue;
            }
            ++entries;
            fs::error asked;
            if (it->type(asked) == fs::file_type::regular)
                bytes += it->status(asked).size();
            if (asked)
                errors += 100;
        }
        if (err)
            errors += 100;
        if (bytes != 8 || entries != 6 || errors != 1)
            return 3;
        // "Walking on several threads": the same sum, the same failure.
        std::atomic<std::uintmax_t> parallel_bytes{0};
        std::atomic<int> reported{0};
        const fs::walk_summary sum = fs::walk_parallel(
            fs::path(root, fs::native), {},
            [&](const fs::directory_entry& e) {
                if (e.type() == fs::file_type::regular)
                    parallel_bytes += static_cast<std::uintmax_t>(e.status().size());
                return fs::walk_action::go_on;
            },
            [&](const fs::error& err) {
                reported += err.path1().string() == root + "/locked" ? 1 : 100;
                return fs::walk_action::go_on;
            });
        return parallel_bytes == 8 && sum.entries == 6 && sum.errors == 1 && reported == 1 &&
                       !sum.stopped
                   ? 0
                   : 2;
    });
    if (rc == test_support::cannot_drop_privileges)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(0, rc);
}

// "Copying and writing files safely": the settings replaced, the report
// published once and refused the second time (thrown, then held in an
// error), the scratch directory.
TEST(GuideExamples, WritingFilesSafely) {
    test_support::scratch_dir s;
    const int rc = test_support::run_in_child([&] {
        if (::chdir(s.str().c_str()) != 0 || ::setenv("TMPDIR", s.str().c_str(), 1) != 0)
            return 10;
        test_support::make_dir("app");
        test_support::make_dir("out");
        test_support::write_file("app/settings.json", "{}");
        const std::string settings_text = "{\"size\": 2}";
        fs::write_file_atomic(fs::path("app/settings.json"), settings_text, fs::publish::replace);
        if (test_support::read_file("app/settings.json") != settings_text)
            return 1;

        for (const std::string report_text : {"first", "second"}) {
            try {
                fs::write_file_atomic(fs::path("out/report.txt"), report_text);
            } catch (const fs::filesystem_error& e) {
                if (e.category_code() != fs::entry_exists || report_text != "second")
                    return 2;
            }
        }
        if (test_support::read_file("out/report.txt") != "first")
            return 3;
        fs::error err;
        fs::write_file_atomic(fs::path("out/report.txt"), "third", fs::publish::no_replace, err);
        if (err.category_code() != fs::entry_exists || err.path1().string() != "out/report.txt" ||
            test_support::read_file("out/report.txt") != "first")
            return 6;

        const fs::path work = fs::create_temp_directory(fs::temp_directory_path(), "myapp-");
        const std::string leaf = work.leaf();
        struct stat st {};
        if (work.branch_path().string() != s.str() || leaf.size() != 6 + 12 ||
            leaf.compare(0, 6, "myapp-") != 0 || ::stat(work.string().c_str(), &st) != 0 ||
            (st.st_mode & 07777) != 0700)
            return 4;
        return fs::remove_all(work) == 1 ? 0 : 5;
    });
    EXPECT_EQ(0, rc);
}

// "Where it differs": walking backwards with -- from end() to begin().
TEST(GuideExamples, WalkingBackwards) {
    const fs::path p("/usr/lib");
    std::vector<std::string> back;
    for (auto it = p.end(); it != p.begin();) {
        --it;
        back.push_back(*it);
    }
    EXPECT_EQ((std::vector<std::string>{"lib", "usr", "/"}), back);
}

// "Copying trees, and flushing once": a mirror made with update and
// remove_extraneous, and a batch published unflushed, then flushed once.
TEST(GuideExamples, TreeCopiesAndFlushingOnce) {
    test_support::scratch_dir s;
    test_support::make_dir(s / "site");
    test_support::write_file(s / "site/index.html", "new");
    test_support::make_dir(s / "www");
    test_support::write_file(s / "www/index.html", "old version");
    test_support::write_file(s / "www/stale.html", "gone soon");
    fs::copy_tree_options o;
    o.existing = fs::tree_existing::update;
    o.remove_extraneous = true;
    const fs::copy_tree_summary done =
        fs::copy_tree(fs::path(s / "site", fs::native), fs::path(s / "www", fs::native), o);
    EXPECT_EQ(1u, done.files);
    EXPECT_EQ(3u, done.bytes);
    EXPECT_EQ(1u, done.removed);
    EXPECT_EQ("new", test_support::read_file(s / "www/index.html"));
    EXPECT_FALSE(test_support::lexists(s / "www/stale.html"));

    const fs::path out(s / "www", fs::native);
    for (const char* name : {"a.html", "b.html"})
        fs::write_file_atomic(out / fs::path(name), name, fs::publish::replace,
                              fs::publish_flags::unflushed);
    fs::sync_file_system(out);
    EXPECT_EQ("b.html", test_support::read_file(s / "www/b.html"));
}
