// Directory handles: every member refuses names that lead outside, with
// both resolvers (the kernel's, and the library's own, forced by making
// openat2 answer ENOSYS); what is allowed inside; which members follow a
// link at the end of the name; the handle itself; and a race that swaps a
// directory inside for a link to one outside while members work through it.

#include "fault_injection.hpp"
#include "fs_error_capture.hpp"
#include "sweep_support.hpp"
#include "test_support.hpp"

#include "filesystem/directory.hpp"
#include "filesystem/operations.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = ketra::filesystem;
using test_support::lexists;
using test_support::make_dir;
using test_support::make_symlink;
using test_support::native_path;
using test_support::read_file;
using test_support::write_file;

namespace {

enum class resolver { kernel, fallback };

std::string resolver_name(const ::testing::TestParamInfo<resolver>& info) {
    return info.param == resolver::kernel ? "Kernel" : "Fallback";
}

// Whether the calls of the last armed window include one of fn.
bool called(const std::string& fn) {
    for (const fault::call_record& c : fault::calls())
        if (c.fn == fn)
            return true;
    return false;
}

// Puts the process on the resolver asked for, and checks that it is the one
// the handle uses: the kernel's answers openat2; the library's own is
// forced by one openat2 that answers ENOSYS, which the library remembers
// for the rest of the process (so each test runs in a process of its own,
// as CTest runs them).
void use(resolver r, const fs::directory& d) {
    if (r == resolver::fallback) {
        fault::plan missing;
        missing.no_openat2 = true;
        const fault::armed armed(missing);
        fs::error err;
        d.exists(native_path("x/y"), err);
    }
    const fault::armed armed;
    fs::error err;
    d.exists(native_path("x/y"), err);
    ASSERT_EQ(called("openat2"), r == resolver::kernel)
        << "the other resolver is in use: run each test in a process of its own";
}

// The tree of the tests: outside/ holds the sentinels that no member may
// reach; in/ is the directory of the handle.
//   in/f ("inside"), in/sub/g ("g"), in/x/y/, in/x/z ("physical"), in/z ("lexical")
//   in/abs -> <absolute path of outside>     an absolute link
//   in/up -> ../outside                      climbs out
//   in/back -> ../in/sub                     climbs out and back in
//   in/chain1 -> chain2 -> sub/chain3 -> ../../outside   the last step leaves
//   in/lf -> f, in/ld -> sub, in/dl -> nowhere, in/ly -> x/y, in/sub/up2 -> ../f
struct tree {
    test_support::scratch_dir scratch;
    std::string out = scratch / "outside";
    std::string in = scratch / "in";

    tree() {
        make_dir(out);
        write_file(out + "/secret", "OUTSIDE");
        make_dir(out + "/dir");
        write_file(out + "/dir/t", "OUTSIDE");
        make_dir(in);
        write_file(in + "/f", "inside");
        make_dir(in + "/sub");
        write_file(in + "/sub/g", "g");
        make_dir(in + "/x");
        make_dir(in + "/x/y");
        write_file(in + "/x/z", "physical");
        write_file(in + "/z", "lexical");
        make_symlink(out, in + "/abs");
        make_symlink("../outside", in + "/up");
        make_symlink("../in/sub", in + "/back");
        make_symlink("chain2", in + "/chain1");
        make_symlink("sub/chain3", in + "/chain2");
        make_symlink("../../outside", in + "/sub/chain3");
        make_symlink("f", in + "/lf");
        make_symlink("sub", in + "/ld");
        make_symlink("nowhere", in + "/dl");
        make_symlink("x/y", in + "/ly");
        make_symlink("../f", in + "/sub/up2");
    }
};

// One member called with a name in the place under test; returns the
// failure its error& form reported, after checking that the throwing form
// throws the same.
// other is an entry that exists, for the members' second name.
using member = std::function<void(const fs::directory&, const fs::path& name, const fs::path& other,
                                  fs::error&)>;

struct member_case {
    const char* name;
    member call;
    const char* second; // the other name's role: "" for one-name members
};

fs::path P(const std::string& s) {
    return native_path(s);
}

// Every member that takes a name, once for each name it takes.
std::vector<member_case> members() {
    using D = const fs::directory&;
    using N = const fs::path&;
    return {
        {"open_directory", [](D d, N n, N, fs::error& e) { d.open_directory(n, e); }, ""},
        {"status", [](D d, N n, N, fs::error& e) { d.status(n, e); }, ""},
        {"symlink_status", [](D d, N n, N, fs::error& e) { d.symlink_status(n, e); }, ""},
        {"exists", [](D d, N n, N, fs::error& e) { d.exists(n, e); }, ""},
        {"create_directory", [](D d, N n, N, fs::error& e) { d.create_directory(n, e); }, ""},
        {"create_directories", [](D d, N n, N, fs::error& e) { d.create_directories(n, e); }, ""},
        {"remove", [](D d, N n, N, fs::error& e) { d.remove(n, e); }, ""},
        {"remove_all", [](D d, N n, N, fs::error& e) { d.remove_all(n, e); }, ""},
        {"rename", [](D d, N n, N, fs::error& e) { d.rename(n, P("new"), e); }, "to new"},
        {"rename", [](D d, N n, N o, fs::error& e) { d.rename(o, n, e); }, "from other"},
        {"create_symlink_text", [](D d, N n, N, fs::error& e) { d.create_symlink_text("f", n, e); },
         "text"},
        {"read_symlink_text", [](D d, N n, N, fs::error& e) { d.read_symlink_text(n, e); }, ""},
        {"create_hard_link", [](D d, N n, N, fs::error& e) { d.create_hard_link(n, P("new"), e); },
         "to new"},
        {"create_hard_link", [](D d, N n, N o, fs::error& e) { d.create_hard_link(o, n, e); },
         "from other"},
        {"permissions", [](D d, N n, N, fs::error& e) { d.permissions(n, 0600, e); }, ""},
        {"last_write_time_ns", [](D d, N n, N, fs::error& e) { d.last_write_time_ns(n, e); }, ""},
        {"last_write_time_ns", [](D d, N n, N, fs::error& e) { d.last_write_time_ns(n, 5, e); },
         "set"},
        {"copy_file", [](D d, N n, N, fs::error& e) { d.copy_file(n, P("new"), e); }, "to new"},
        {"copy_file", [](D d, N n, N o, fs::error& e) { d.copy_file(o, n, e); }, "from other"},
        {"read_file", [](D d, N n, N, fs::error& e) { d.read_file(n, e); }, ""},
        {"write_file_atomic",
         [](D d, N n, N, fs::error& e) { d.write_file_atomic(n, "new", fs::publish::replace, e); },
         ""},
        {"walk", [](D d, N n, N, fs::error& e) { d.walk(n, fs::walk_options(), e); }, ""},
    };
}

// The paths a member's failure names: its name as path1 and the other as
// path2, in the order the member takes them (the text first, for
// create_symlink_text).
void expected_paths(const member_case& m, const fs::directory& d, const fs::path& name,
                    const fs::path& other, std::string& p1, std::string& p2) {
    const std::string role = m.second;
    p1 = (d.path() / name).string();
    p2.clear();
    if (role == "to new")
        p2 = (d.path() / P("new")).string();
    else if (role == "from other") {
        p2 = p1;
        p1 = (d.path() / other).string();
    } else if (role == "text") {
        p2 = p1;
        p1 = "f";
    }
}

class Escapes : public ::testing::TestWithParam<resolver> {};

// Every way out, through every member: EXDEV classified outside_directory,
// the paths of the member, the same failure thrown by the throwing form, and
// nothing changed inside or outside.
TEST_P(Escapes, EveryMemberRefusesEveryWayOut) {
    tree t;
    const fs::directory d(P(t.in));
    use(GetParam(), d);
    // A descriptor of outside, so that /proc/self/fd/N is a magic link to it.
    const int outside_fd = ::open(t.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(outside_fd, 0);
    const fs::directory proc(P("/proc/self"));
    const std::string magic = "fd/" + std::to_string(outside_fd) + "/dir";

    const struct {
        const char* why;
        const fs::directory& handle;
        std::string name;
        const char* other;
    } ways[] = {
        {"absolute name", d, t.out + "/dir", "sub/g"},
        {".. at the top", d, "../outside/dir", "sub/g"},
        {"a/../..", d, "sub/../../outside/dir", "sub/g"},
        {"absolute link", d, "abs/dir", "sub/g"},
        {"relative link climbing out", d, "up/dir", "sub/g"},
        {"link climbing out and back in", d, "back/g", "sub/g"},
        {"chain whose last step leaves", d, "chain1/dir", "sub/g"},
        {"magic link", proc, magic, "stat"},
    };
    const sweep::snapshot outside_before = sweep::take_snapshot(t.out);
    const sweep::snapshot inside_before = sweep::take_snapshot(t.in);
    for (const auto& way : ways) {
        for (const member_case& m : members()) {
            SCOPED_TRACE(std::string(way.why) + ": " + m.name + " " + m.second + " of " + way.name);
            const fs::path name = P(way.name);
            const fs::path other = P(way.other);
            fs::error err;
            m.call(way.handle, name, other, err);
            ASSERT_TRUE(err);
            EXPECT_EQ(err.system_code(), EXDEV);
            EXPECT_EQ(err.category_code(), fs::outside_directory);
            EXPECT_EQ(err.who(), std::string("ketra::filesystem::directory::") + m.name);
            std::string p1, p2;
            expected_paths(m, way.handle, name, other, p1, p2);
            EXPECT_EQ(err.path1().string(), p1);
            EXPECT_EQ(err.path2().string(), p2);
            const auto thrown = test_support::caught_error([&] {
                fs::error again;
                m.call(way.handle, name, other, again);
                if (again)
                    again.raise();
            });
            ASSERT_TRUE(thrown.has_value());
            test_support::expect_same_failure(err, *thrown);
        }
    }
    ::close(outside_fd);
    EXPECT_EQ(sweep::take_snapshot(t.out), outside_before);
    EXPECT_EQ(sweep::take_snapshot(t.in), inside_before);
}

// What stays beneath is allowed: ".." back to the directory itself, links
// that stay inside, deep names; ".." after a link leads to the parent of
// the link's target.
TEST_P(Escapes, WhatStaysInsideIsAllowed) {
    tree t;
    std::string deep;
    for (int i = 0; i < 30; ++i) {
        deep += (i ? "/" : "") + std::string("d");
        make_dir(t.in + "/" + deep);
    }
    write_file(t.in + "/" + deep + "/h", "deep");
    const fs::directory d(P(t.in));
    use(GetParam(), d);
    const struct {
        const char* name;
        const char* content;
    } rows[] = {
        {"f", "inside"},         {"./f", "inside"},
        {"sub/../f", "inside"},  {"sub/./../sub/g", "g"},
        {"lf", "inside"},        {"ld/g", "g"},
        {"sub/up2", "inside"},   {"ld/../f", "inside"},
        {"ly/../z", "physical"}, {"x/y/../../z", "lexical"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(d.read_file(P(row.name)), row.content);
    }
    EXPECT_EQ(d.read_file(P(deep + "/h")), "deep");
    EXPECT_EQ(d.status(P("")).type(), fs::file_type::directory);
    EXPECT_EQ(d.status(P("sub/..")).inode(), test_support::lstat_of(t.in).st_ino);
    EXPECT_FALSE(d.exists(P("dl")));
    EXPECT_FALSE(d.exists(P("f/g")));
    EXPECT_EQ(d.status(P("missing/x")).type(), fs::file_type::not_found);
}

// Refusals that are not about leaving: EINVAL for removing or renaming the
// directory itself, ENAMETOOLONG for a name longer than the system takes in
// one piece, and ELOOP after 40 links, whatever the resolver.
TEST_P(Escapes, LimitsAreTheSameWithBothResolvers) {
    tree t;
    const fs::directory d(P(t.in));
    use(GetParam(), d);
    for (const char* self : {"", ".", "sub/.."}) {
        SCOPED_TRACE(self);
        fs::error err;
        d.remove(P(self), err);
        EXPECT_EQ(err.system_code(), EINVAL);
        d.rename(P(self), P("new"), err);
        EXPECT_EQ(err.system_code(), EINVAL);
        d.rename(P("f"), P(self), err);
        EXPECT_EQ(err.system_code(), EINVAL);
    }
    std::string long_name;
    while (long_name.size() < PATH_MAX)
        long_name += "sub/../";
    long_name += "f";
    fs::error err;
    d.status(P(long_name), err);
    EXPECT_EQ(err.system_code(), ENAMETOOLONG);
    d.status(P(std::string(NAME_MAX + 1, 'n')), err);
    EXPECT_EQ(err.system_code(), ENAMETOOLONG);

    // Forty links are followed, the forty-first is one too many.
    make_symlink("f", t.in + "/l0");
    for (int i = 1; i <= 40; ++i)
        make_symlink("l" + std::to_string(i - 1), t.in + "/l" + std::to_string(i));
    EXPECT_EQ(d.read_file(P("l39")), "inside");
    d.read_file(P("l40"), err);
    EXPECT_EQ(err.system_code(), ELOOP);
    EXPECT_EQ(err.category_code(), fs::unmapped_system_failure);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, Escapes,
                         ::testing::Values(resolver::kernel, resolver::fallback), resolver_name);

// Where the kernel's resolver cannot answer, the library's own does: for
// the one call when a system call filter refuses it (EPERM) or it keeps
// answering EAGAIN, and for the rest of the process once it says that it
// does not exist (ENOSYS).
TEST(DirectoryResolver, TheLibrarysOwnAnswersWhereTheKernelsCannot) {
    tree t;
    const fs::directory d(P(t.in));
    for (const int refusal : {EPERM, EAGAIN}) {
        SCOPED_TRACE(std::strerror(refusal));
        fault::plan refused;
        refused.always_fail = "openat2";
        refused.always_err = refusal;
        {
            const fault::armed armed(refused);
            EXPECT_EQ(d.read_file(P("ld/g")), "g");
            EXPECT_TRUE(called("openat"));
        }
        const fault::armed armed;
        EXPECT_EQ(d.read_file(P("ld/g")), "g");
        EXPECT_TRUE(called("openat2")) << "the refusal was remembered";
        EXPECT_FALSE(called("openat"));
    }
    fault::plan missing;
    missing.fail_at = 1;
    missing.err = ENOSYS;
    {
        const fault::armed armed(missing);
        EXPECT_EQ(d.read_file(P("ld/g")), "g");
        ASSERT_FALSE(fault::calls().empty());
        EXPECT_EQ(fault::calls()[0].fn, "openat2");
    }
    const fault::armed armed;
    EXPECT_EQ(d.read_file(P("ld/g")), "g");
    EXPECT_FALSE(called("openat2"));
}

// The library's own resolver answers as the kernel's on every name of up to
// three components over an alphabet of entries, links and dots, with and
// without a separator at the end: the same entry, or the same failure. The
// kernel's is the oracle; the library's own is forced for one call at a time
// by an openat2 refused with EPERM.
TEST(DirectoryResolver, BothResolversGiveTheSameAnswers) {
    tree t;
    make_dir(t.in + "/sub/inner");
    write_file(t.in + "/sub/inner/h", "h");
    make_symlink("..", t.in + "/sub/back");
    make_symlink("../..", t.in + "/sub/up");
    make_symlink("/", t.in + "/sub/root");
    make_symlink(".", t.in + "/sub/dot");
    make_symlink("loop", t.in + "/loop");
    make_symlink("ld/inner", t.in + "/chain");
    const fs::directory d(P(t.in));
    const char* const alphabet[] = {"sub", "ld",   "lf",    "f",  "inner", "back", "up", "root",
                                    "dot", "loop", "chain", "dl", "g",     "h",    "..", "."};
    std::vector<std::string> names;
    std::vector<std::string> shorter = {""};
    for (int length = 1; length <= 3; ++length) {
        std::vector<std::string> longer;
        for (const std::string& prefix : shorter)
            for (const char* c : alphabet)
                longer.push_back(prefix.empty() ? c : prefix + "/" + c);
        names.insert(names.end(), longer.begin(), longer.end());
        shorter = std::move(longer);
    }
    const auto answer = [&](const std::string& name, bool own) {
        fault::plan refused;
        if (own) {
            refused.always_fail = "openat2";
            refused.always_err = EPERM;
        }
        const fault::armed armed(refused);
        std::string out;
        for (const bool follow : {true, false}) {
            fs::error err;
            const fs::file_status st =
                follow ? d.status(P(name), err) : d.symlink_status(P(name), err);
            out += std::to_string(err.system_code()) + " " + std::to_string(err.category_code()) +
                   " " + std::to_string(static_cast<int>(st.type())) + " " +
                   std::to_string(st.inode()) + "; ";
        }
        return out;
    };
    std::size_t refusals = 0;
    for (const std::string& base : names)
        for (const std::string& name : {base, base + "/"}) {
            const std::string kernel = answer(name, false);
            EXPECT_EQ(answer(name, true), kernel) << name;
            refusals += kernel.compare(0, 3, "18 ") == 0;
        }
    EXPECT_GT(refusals, 100u); // the alphabet leads out often enough to matter
}

// Which members follow a link at the end of the name: those acting on the
// entry itself do not.
TEST(DirectoryFinalLink, MembersActingOnTheEntryItselfDoNotFollowIt) {
    tree t;
    const fs::directory d(P(t.in));
    const auto mode_of = [](const std::string& p) { return test_support::lstat_of(p).st_mode; };

    EXPECT_EQ(d.symlink_status(P("lf")).type(), fs::file_type::symlink);
    EXPECT_EQ(d.status(P("lf")).type(), fs::file_type::regular);
    EXPECT_EQ(d.read_symlink_text(P("lf")), "f");
    EXPECT_EQ(d.read_file(P("lf")), "inside");
    EXPECT_TRUE(d.exists(P("lf")));
    EXPECT_EQ(d.open_directory(P("ld")).status(P("g")).type(), fs::file_type::regular);
    std::vector<std::string> walked;
    for (const fs::directory_entry& e : d.walk(P("ld")))
        walked.push_back(e.path().string());
    EXPECT_NE(std::find(walked.begin(), walked.end(), "ld/g"), walked.end());

    // Creating over a link: refused, and nothing made where it points.
    fs::error err;
    d.create_directory(P("dl"), err);
    EXPECT_EQ(err.category_code(), fs::not_a_directory);
    EXPECT_FALSE(lexists(t.in + "/nowhere"));
    d.create_directory(P("ld"), err);
    EXPECT_EQ(err.category_code(), fs::not_a_directory);
    d.create_directories(P("dl"), err);
    EXPECT_EQ(err.category_code(), fs::not_a_directory);
    d.create_symlink_text("x//y/./", P("dl"), err);
    EXPECT_EQ(err.system_code(), EEXIST);
    EXPECT_EQ(err.path1().string(), "x//y/./"); // the text exactly
    EXPECT_EQ(err.path2().string(), t.in + "/dl");
    d.create_hard_link(P("f"), P("dl"), err);
    EXPECT_EQ(err.system_code(), EEXIST);
    d.copy_file(P("f"), P("dl"), err);
    EXPECT_EQ(err.system_code(), EEXIST);
    d.write_file_atomic(P("dl"), "new", fs::publish::no_replace, err);
    EXPECT_EQ(err.system_code(), EEXIST);
    d.rename(P("f"), P("dl"), err);
    EXPECT_EQ(err.system_code(), EEXIST);
    EXPECT_FALSE(lexists(t.in + "/nowhere"));

    // A hard link of a link names the link itself.
    d.create_hard_link(P("lf"), P("hl"));
    EXPECT_TRUE(S_ISLNK(mode_of(t.in + "/hl")));

    // Following: the mode and the time are set on the target.
    d.permissions(P("lf"), 0604);
    EXPECT_EQ(mode_of(t.in + "/f") & 07777, 0604u);
    d.last_write_time_ns(P("lf"), 1234567890123456789);
    EXPECT_EQ(d.last_write_time_ns(P("f")), 1234567890123456789);
    EXPECT_NE(d.symlink_status(P("lf")).last_write_time_ns(), 1234567890123456789);
    d.copy_file(P("lf"), P("copy"));
    EXPECT_EQ(read_file(t.in + "/copy"), "inside");
    EXPECT_EQ(mode_of(t.in + "/copy") & 07777, 0604u & ~test_support::current_umask());

    // Replacing a link replaces the link, not its target.
    d.write_file_atomic(P("lf"), "new", fs::publish::replace);
    EXPECT_TRUE(S_ISREG(mode_of(t.in + "/lf")));
    EXPECT_EQ(read_file(t.in + "/f"), "inside");

    // Removing and renaming a link act on the link.
    EXPECT_TRUE(d.remove(P("hl")));
    EXPECT_TRUE(lexists(t.in + "/f"));
    d.rename(P("ld"), P("ld2"));
    EXPECT_TRUE(S_ISLNK(mode_of(t.in + "/ld2")));
    EXPECT_EQ(d.remove_all(P("ld2")), 1u);
    EXPECT_TRUE(lexists(t.in + "/sub/g"));
}

// The members doing their work: what the free functions do, beneath.
TEST(DirectoryMembers, ActAsTheFreeFunctionsDo) {
    tree t;
    const fs::directory d(P(t.in));
    EXPECT_TRUE(d.create_directory(P("n")));
    EXPECT_FALSE(d.create_directory(P("n")));
    EXPECT_TRUE(d.create_directories(P("n/a/b/c")));
    EXPECT_FALSE(d.create_directories(P("n/a/b/c")));
    EXPECT_TRUE(d.create_directories(P("ld/p/q")));
    EXPECT_TRUE(lexists(t.in + "/sub/p/q"));
    fs::error err;
    d.create_directories(P("f/a"), err);
    EXPECT_EQ(err.category_code(), fs::not_a_directory);
    EXPECT_EQ(err.path1().string(), t.in + "/f");

    d.write_file_atomic(P("n/a/w"), "written");
    EXPECT_EQ(read_file(t.in + "/n/a/w"), "written");
    d.write_file_atomic(P("n/a/w"), "again", fs::publish::replace);
    EXPECT_EQ(d.read_file(P("n/a/w")), "again");
    d.rename(P("n/a/w"), P("sub/w"));
    EXPECT_EQ(read_file(t.in + "/sub/w"), "again");
    d.create_symlink_text("../../f", P("n/a/text"));
    EXPECT_EQ(d.read_symlink_text(P("n/a/text")), "../../f");
    d.create_symlink_text("x//y/./", P("n/odd"));
    EXPECT_EQ(d.read_symlink_text(P("n/odd")), "x//y/./");
    EXPECT_EQ(d.read_file(P("n/a/text")), "inside");
    EXPECT_EQ(d.remove_all(P("n")), 6u); // n, a, b, c, text and odd
    EXPECT_FALSE(lexists(t.in + "/n"));
    EXPECT_EQ(d.remove_all(P("n")), 0u);
    EXPECT_FALSE(d.remove(P("n")));
    d.remove(P("sub"), err);
    EXPECT_EQ(err.system_code(), ENOTEMPTY);

    // read_file refuses what is not a regular file, before reading.
    for (const char* other : {"sub", "", "ld"}) {
        d.read_file(P(other), err);
        EXPECT_EQ(err.system_code(), EINVAL) << other;
    }
    EXPECT_EQ(fs::read_file(P(t.in + "/f")), "inside");
    const auto e = test_support::caught_error([&] { fs::read_file(P(t.in + "/sub")); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->who(), "ketra::filesystem::read_file");
    EXPECT_EQ(e->system_code(), EINVAL);
    ASSERT_EQ(::mkfifo((t.in + "/fifo").c_str(), 0644), 0);
    d.read_file(P("fifo"), err); // would block if it were opened for reading
    EXPECT_EQ(err.system_code(), EINVAL);
    d.copy_file(P("fifo"), P("c"), err);
    EXPECT_EQ(err.system_code(), EINVAL);
    EXPECT_FALSE(lexists(t.in + "/c"));
}

// A walk through a handle: entries named relative to the handle, a link that
// leaves yielded but not entered, and status() resolved beneath.
TEST(DirectoryWalk, StaysBeneathTheHandle) {
    tree t;
    const fs::directory d(P(t.in));
    fs::walk_options follow;
    follow.follow_links = true;
    std::vector<std::string> seen;
    std::vector<std::string> refused;
    fs::recursive_directory_iterator it = d.walk(P("."), follow);
    while (it != fs::recursive_directory_iterator()) {
        seen.push_back(it->path().string());
        const fs::directory_entry& e = *it;
        if (e.path().string() == "abs" || e.path().string() == "up") {
            const auto status_error = test_support::caught_error([&] { e.status(); });
            ASSERT_TRUE(status_error.has_value()) << e.path().string();
            EXPECT_EQ(status_error->category_code(), fs::outside_directory);
        }
        try {
            ++it;
        } catch (const fs::filesystem_error& failure) {
            EXPECT_EQ(failure.system_code(), EXDEV);
            EXPECT_EQ(failure.category_code(), fs::outside_directory);
            refused.push_back(failure.path1().string());
        }
    }
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, (std::vector<std::string>{"abs", "back", "chain1", "chain2", "ld/chain3",
                                                 "sub/chain3", "up"}));
    for (const std::string& p : seen)
        EXPECT_EQ(p.find("secret"), std::string::npos) << p;
    EXPECT_NE(std::find(seen.begin(), seen.end(), "ld/g"), seen.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "back/g"), seen.end());

    // Entries' paths can be given back to the handle.
    std::size_t regular = 0;
    for (const fs::directory_entry& e : d.walk(P("sub")))
        if (e.type() == fs::file_type::regular) {
            EXPECT_FALSE(d.read_file(e.path()).empty());
            ++regular;
        }
    EXPECT_EQ(regular, 1u);
    fs::error err;
    d.walk(P("up"), fs::walk_options(), err);
    EXPECT_EQ(err.category_code(), fs::outside_directory);
}

// A walk through a handle deeper than the directories it keeps open: the
// levels given up are opened again beneath the handle, through ".." or, past
// a link followed, by names from the walk's root; every entry is yielded
// once, with the same paths as a walk of the same tree by its path.
TEST(DirectoryWalk, DeeperThanTheOpenDirectoriesItKeeps) {
    test_support::scratch_dir scratch;
    std::string chain = "chain";
    make_dir(scratch / chain);
    for (int i = 0; i < 80; ++i) {
        chain += "/d";
        make_dir(scratch / chain);
    }
    write_file(scratch / (chain + "/bottom"), "b");
    make_symlink("chain", scratch / "lk");
    fs::walk_options follow;
    follow.follow_links = true;
    const auto all = [](fs::recursive_directory_iterator it, const std::string& strip) {
        std::vector<std::string> seen;
        for (; it != fs::recursive_directory_iterator(); ++it)
            seen.push_back(it->path().string().substr(strip.size()));
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    const fs::directory d(P(scratch.str()));
    const std::vector<std::string> through_handle = all(d.walk(P(""), follow), "");
    // The walk of the same tree by its path is the oracle.
    const std::vector<std::string> by_path =
        all(fs::recursive_directory_iterator(P(scratch.str()), follow), scratch.str() + "/");
    EXPECT_EQ(through_handle.size(), 164u); // chain and lk, 80 levels and bottom below each
    EXPECT_EQ(through_handle, by_path);
}

// The handle: moves, its descriptor's flags, close, and a directory renamed
// under it.
TEST(DirectoryHandle, NamesTheDirectoryItself) {
    tree t;
    fs::directory none;
    EXPECT_FALSE(none.is_open());
    EXPECT_EQ(none.native_handle(), -1);
    fs::error err;
    none.status(P("f"), err);
    EXPECT_EQ(err.system_code(), EBADF);

    fs::directory d(P(t.in));
    ASSERT_TRUE(d.is_open());
    EXPECT_EQ(d.path().string(), t.in);
    EXPECT_NE(::fcntl(d.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(d.open_directory(P("sub")).path().string(), t.in + "/sub");
    EXPECT_NE(::fcntl(d.open_directory(P("sub")).native_handle(), F_GETFD) & FD_CLOEXEC, 0);

    const int fd = d.native_handle();
    fs::directory moved(std::move(d));
    EXPECT_FALSE(d.is_open());
    EXPECT_EQ(moved.native_handle(), fd);
    const int open_before = test_support::count_open_fds();
    fs::directory other(P(t.in + "/sub"));
    other = std::move(moved); // releases the descriptor of sub
    EXPECT_EQ(test_support::count_open_fds(), open_before);
    EXPECT_EQ(other.native_handle(), fd);

    // Renamed and replaced: the handle still names the directory it opened.
    ASSERT_EQ(::rename(t.in.c_str(), (t.scratch / "moved").c_str()), 0);
    make_dir(t.in);
    EXPECT_EQ(other.read_file(P("f")), "inside");
    other.write_file_atomic(P("w"), "w");
    EXPECT_TRUE(lexists(t.scratch / "moved/w"));
    EXPECT_FALSE(lexists(t.in + "/w"));

    other.close();
    EXPECT_FALSE(other.is_open());
    other.read_file(P("f"), err);
    EXPECT_EQ(err.system_code(), EBADF);
    EXPECT_EQ(err.who(), "ketra::filesystem::directory::read_file");

    const auto missing = test_support::caught_error([&] { fs::directory(P(t.in + "/none")); });
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->who(), "ketra::filesystem::directory::open");
    EXPECT_EQ(missing->system_code(), ENOENT);
    fs::directory(P(t.in + "/none"), err);
    test_support::expect_same_failure(err, *missing);
    fs::directory(P(t.scratch / "moved/f"), err);
    EXPECT_EQ(err.system_code(), ENOTDIR);
    EXPECT_TRUE(fs::directory(P(t.scratch / "moved/ld")).is_open()); // a link is followed
}

class Race : public ::testing::TestWithParam<resolver> {};

// A thread swaps in/sw between a directory and a link to outside while
// others read, write, remove and walk through it, until every one of them
// has met both states many times: nothing outside is read, written,
// removed or yielded.
TEST_P(Race, NothingOutsideIsReachedWhileADirectoryIsSwappedForALink) {
    tree t;
    make_dir(t.in + "/sw");
    write_file(t.in + "/sw/t", "inside");
    write_file(t.out + "/t", "OUTSIDE");
    write_file(t.out + "/victim", "OUTSIDE");
    write_file(t.out + "/only_outside", "OUTSIDE");
    const sweep::snapshot outside_before = sweep::take_snapshot(t.out);
    const fs::directory d(P(t.in));
    use(GetParam(), d);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string sw = t.in + "/sw", away = t.in + "/sw.away", tmp = t.in + "/sw.tmp";
        while (!stop.load()) {
            ::rename(sw.c_str(), away.c_str());
            ::symlink("../outside", tmp.c_str());
            ::rename(tmp.c_str(), sw.c_str());
            ::unlink(sw.c_str());
            ::rename(away.c_str(), sw.c_str());
        }
    });
    constexpr int enough = 100;
    using work = std::function<bool(fs::error&)>; // true when it went through sw
    const std::vector<work> workers = {
        [&](fs::error& err) { return d.read_file(P("sw/t"), err) == "inside"; },
        [&](fs::error& err) {
            d.write_file_atomic(P("sw/written"), "new", fs::publish::replace, err);
            return !err;
        },
        [&](fs::error& err) {
            d.write_file_atomic(P("sw/victim"), "mine", fs::publish::replace, err);
            return !err && d.remove(P("sw/victim"), err);
        },
        [&](fs::error& err) {
            fs::recursive_directory_iterator it = d.walk(P("sw"), fs::walk_options(), err);
            bool through = !err;
            for (; !err && it != fs::recursive_directory_iterator(); ++it)
                EXPECT_NE(it->path().string(), "sw/only_outside");
            return through;
        },
    };
    std::vector<std::thread> threads;
    std::vector<int> inside(workers.size(), 0), refused(workers.size(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::size_t i = 0; i < workers.size(); ++i)
        threads.emplace_back([&, i] {
            while ((inside[i] < enough || refused[i] < enough) &&
                   std::chrono::steady_clock::now() < deadline) {
                fs::error err;
                try {
                    if (workers[i](err))
                        ++inside[i];
                } catch (const fs::filesystem_error&) {
                    // a walk's increment that met the swap
                }
                if (err.category_code() == fs::outside_directory)
                    ++refused[i];
            }
        });
    for (std::thread& th : threads)
        th.join();
    stop = true;
    swapper.join();
    for (std::size_t i = 0; i < workers.size(); ++i) {
        EXPECT_GE(inside[i], enough) << "worker " << i;
        EXPECT_GE(refused[i], enough) << "worker " << i;
    }
    EXPECT_EQ(sweep::take_snapshot(t.out), outside_before);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, Race, ::testing::Values(resolver::kernel, resolver::fallback),
                         resolver_name);

} // namespace
