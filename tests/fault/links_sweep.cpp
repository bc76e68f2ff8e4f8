// The system-call sweep of create_symlink, read_symlink (short and long
// texts), their text forms and create_hard_link. The tests these cases join live in
// syscall_sweep.cpp.

#include "filesystem/operations.hpp"
#include "sweep_engine.hpp"
#include "sweep_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;
using sweep::basic_tree;
using sweep::case_name;
using sweep::expectation;
using sweep::failure;
using sweep::op_case;
using sweep::P;
using sweep::SyscallSweep;
using sweep::thrown;

namespace {

// Builds the sweep cases for making, reading and copying symbolic links and for making a hard
// link, each starting from basic_tree. Two local factories, one for making and one for reading,
// produce the failure functions that several cases share: a failed call on the expected entry
// becomes the exact error, another call gives nullopt. Forms that take an fs::error are attached
// to the case pushed last, so each assignment to v.back() must stay ahead of the next push_back.
std::vector<op_case> link_cases() {
    std::vector<op_case> v;

    // A new link root/new -> "file", and by the text form -> "./file", a text
    // that a path would rewrite: a refused call makes nothing.
    const auto symlink_failure = [](const char* op, const char* text) {
        // The returned function is used after link_cases has ended, so op and text are captured by
        // value; the pointers stay valid because the callers pass string literals.
        return [op, text](const failure& f, const std::string& root) -> std::optional<expectation> {
            if ((f.fn != "symlink" && f.fn != "symlinkat") || f.rel != "new")
                return std::nullopt;
            // The first operand in the error is the link's text as given, not a path below root.
            return expectation{thrown(op, text, root + "/new", f.err)};
        };
    };
    v.push_back({"create_symlink", basic_tree,
                 [](const std::string& root) {
                     fs::create_symlink(P("file"), P(root + "/new"));
                     return std::string("done");
                 },
                 "done", symlink_failure("create_symlink", "file")});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        fs::create_symlink(P("file"), P(root + "/new"), err);
        // The call returns nothing, so the answer is made from err: empty on failure, "done" on
        // success.
        return std::string(err ? "" : "done");
    };
    v.push_back({"create_symlink_text", basic_tree,
                 [](const std::string& root) {
                     fs::create_symlink_text("./file", P(root + "/new"));
                     return std::string("done");
                 },
                 "done", symlink_failure("create_symlink_text", "./file")});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        fs::create_symlink_text("./file", P(root + "/new"), err);
        return std::string(err ? "" : "done");
    };

    // root/link -> "file" fits the first buffer; a text of 300 bytes needs
    // three reads of the link, in buffers of 128, 256 and 512 bytes, and a
    // failure of any of them is reported as it is.
    const auto read_link_failure = [](const char* rel, const char* op = "read_symlink") {
        return [rel, op](const failure& f, const std::string& root) -> std::optional<expectation> {
            if ((f.fn != "readlink" && f.fn != "readlinkat") || f.rel != rel)
                return std::nullopt;
            // For rel "long" the error names root/long. op is passed only for the text form, whose
            // errors carry its own name.
            return expectation{thrown(op, root + "/" + rel, f.err)};
        };
    };
    v.push_back(
        {"read_symlink", basic_tree,
         [](const std::string& root) { return fs::read_symlink(P(root + "/link")).string(); },
         "file", read_link_failure("link")});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return fs::read_symlink(P(root + "/link"), err).string();
    };
    // 299 + 1 = 300 bytes. readlink cuts a text to the buffer without an error, so a filled buffer
    // of 128 or 256 bytes may hold only a part, and 512 is the first with room to spare.
    const std::string long_text = std::string(299, 'x') + "y";
    v.push_back(
        {"read_symlink_long",
         [=](const std::string& root) {
             // long_text is a local of link_cases, so the setup keeps its own copy through [=]; a
             // reference would dangle by the time the case runs.
             basic_tree(root);
             test_support::make_symlink(long_text, root + "/long");
         },
         [](const std::string& root) { return fs::read_symlink(P(root + "/long")).string(); },
         long_text, read_link_failure("long")});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return fs::read_symlink(P(root + "/long"), err).string();
    };

    // The text form reads a long text that a path would rewrite as it is.
    const std::string long_dir_text = "./" + std::string(297, 'x') + "/";
    // 2 + 297 + 1 = 300 bytes, as long as long_text. The answer is the returned string itself,
    // with no path in between that could alter the leading "./" or the closing slash.
    v.push_back({"read_symlink_text_long",
                 [=](const std::string& root) {
                     basic_tree(root);
                     test_support::make_symlink(long_dir_text, root + "/long");
                 },
                 [](const std::string& root) { return fs::read_symlink_text(P(root + "/long")); },
                 long_dir_text, read_link_failure("long", "read_symlink_text")});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        return fs::read_symlink_text(P(root + "/long"), err);
    };

    v.push_back({"create_hard_link", basic_tree,
                 [](const std::string& root) {
                     fs::create_hard_link(P(root + "/file"), P(root + "/hard"));
                     return std::string("done");
                 },
                 "done",
                 [](const failure& f, const std::string& root) -> std::optional<expectation> {
                     // Only the existing file's name is matched here, though the error names both
                     // paths.
                     if ((f.fn != "link" && f.fn != "linkat") || f.rel != "file")
                         return std::nullopt;
                     return expectation{
                         thrown("create_hard_link", root + "/file", root + "/hard", f.err)};
                 }});
    v.back().call_err = [](const std::string& root, fs::error& err) {
        fs::create_hard_link(P(root + "/file"), P(root + "/hard"), err);
        return std::string(err ? "" : "done");
    };

    // The text is read, then a new link made with it: a failure of either
    // makes nothing.
    v.push_back(
        {"copy_symlink", basic_tree,
         [](const std::string& root) {
             fs::copy_symlink(P(root + "/link"), P(root + "/copy"));
             // Reading the copy back puts its text into the answer, and adds a readlink of its own
             // that the sweep can fail.
             return fs::read_symlink(P(root + "/copy")).string();
         },
         "file",
         [](const failure& f, const std::string& root) -> std::optional<expectation> {
             if (f.rel == "link" && (f.fn == "readlink" || f.fn == "readlinkat"))
                 return expectation{thrown("copy_symlink", root + "/link", root + "/copy", f.err)};
             if (f.rel == "copy" && (f.fn == "symlink" || f.fn == "symlinkat"))
                 return expectation{thrown("copy_symlink", root + "/link", root + "/copy", f.err)};
             // This failure hits the reading back, after copy_symlink has finished: the error is
             // read_symlink's, and the tree is expected as after a success.
             if (f.rel == "copy" && (f.fn == "readlink" || f.fn == "readlinkat"))
                 return expectation{thrown("read_symlink", root + "/copy", f.err),
                                    sweep::as_success};
             return std::nullopt;
         }});

    return v;
}

INSTANTIATE_TEST_SUITE_P(Links, SyscallSweep, ::testing::ValuesIn(link_cases()), case_name);

} // namespace
