// libFuzzer target: builds paths from arbitrary bytes under several checkers
// and aborts when a property of the path value does not hold, or when the
// grammar or normalization gives another text than the plain reference. The
// input is split at its first two newlines into up to three sources, so that
// ordering can be checked on triples.

#include "filesystem/compound_operations.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"
#include "path_elements.hpp"
#include "path_reference.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;

namespace {

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "property failed: %s (line %d)\n", #cond, __LINE__);              \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

struct checker {
    fs::name_check_fn fn;
    bool refuses_slash; // whether names in its paths never hold a '/'
};

const checker checkers[] = {
    {fs::no_check, false},
    {fs::native, false},
    {fs::portable_name, true},
    {fs::portable_posix_name, true},
    {fs::windows_name, true},
    {fs::portable_file_name, true},
    {fs::portable_directory_name, true},
};

// Checks that hold for every path, whatever its names.
void check_any(const fs::path& p) {
    FUZZ_CHECK(p.native_file_string() == p.string());
    FUZZ_CHECK(!(p < p));
    FUZZ_CHECK(p == p);
    FUZZ_CHECK(fs::basename(p) + fs::extension(p) == p.leaf());
    FUZZ_CHECK(p.has_root_directory() == (!p.empty() && p.string()[0] == '/'));
    FUZZ_CHECK(p.has_relative_path() == !p.relative_path().empty());
    FUZZ_CHECK(p.has_branch_path() == !p.branch_path().empty());
    std::size_t steps = 0;
    for (fs::path::iterator it = p.begin(); it != p.end(); ++it)
        FUZZ_CHECK(++steps <= p.string().size());
    fs::path n(p);
    n.normalize();
    FUZZ_CHECK(n.empty() == p.empty());
    FUZZ_CHECK(n.is_complete() == p.is_complete());
    FUZZ_CHECK(n.string() == test_support::reference_normalize(p.string()));
}

// Checks for paths whose names hold no '/'.
void check_shaped(const fs::path& p, fs::name_check_fn fn) {
    const std::string& t = p.string();
    FUZZ_CHECK(fs::path(t, fn).string() == t);
    FUZZ_CHECK(t.size() <= 1 || t.back() != '/');
    FUZZ_CHECK(t.find("//") == std::string::npos);
    FUZZ_CHECK(t.compare(0, 4, "/../") != 0 && t != "/..");

    fs::path joined = p.branch_path();
    joined /= fs::path(p.leaf(), fs::no_check);
    FUZZ_CHECK(joined.string() == t);
    fs::path rooted = p.root_path();
    rooted /= p.relative_path();
    FUZZ_CHECK(rooted.string() == t);

    FUZZ_CHECK(test_support::elements_backward(p) == test_support::elements_forward(p));

    fs::path once(p);
    once.normalize();
    fs::path twice(once);
    twice.normalize();
    FUZZ_CHECK(twice.string() == once.string());
    FUZZ_CHECK(test_support::dot_dots_only_leading(once));
}

// Checkers with the library's answers that the library cannot recognise, so
// that it calls them for every name instead of taking its shortcuts.
bool wrapped_portable_name(const std::string& name) {
    return fs::portable_name(name);
}
bool wrapped_no_check(const std::string&) {
    return true;
}

// The text a construction leaves, or its error message.
std::string outcome(const std::string& src, fs::name_check_fn fn) {
    try {
        return fs::path(src, fn).string();
    } catch (const fs::filesystem_error& e) {
        return std::string("error: ") + e.what();
    }
}

void check_order(const fs::path& a, const fs::path& b, const fs::path& c) {
    auto equiv = [](const fs::path& x, const fs::path& y) { return !(x < y) && !(y < x); };
    FUZZ_CHECK(!(a < b && b < a));
    FUZZ_CHECK((a == b) == equiv(a, b));
    FUZZ_CHECK((a < b) == std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()));
    if (a < b && b < c)
        FUZZ_CHECK(a < c);
    if (equiv(a, b) && equiv(b, c))
        FUZZ_CHECK(equiv(a, c));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> sources;
    std::string::size_type start = 0;
    while (sources.size() < 2) {
        const std::string::size_type nl = input.find('\n', start);
        if (nl == std::string::npos)
            break;
        sources.push_back(input.substr(start, nl - start));
        start = nl + 1;
    }
    sources.push_back(input.substr(start));
    while (sources.size() < 3)
        sources.push_back(sources.back());

    for (const checker& ck : checkers) {
        std::vector<fs::path> paths;
        for (const std::string& src : sources) {
            fs::path p;
            try {
                p = fs::path(src, ck.fn);
            } catch (const fs::filesystem_error& e) {
                FUZZ_CHECK(e.category_code() == fs::library_detected_failure);
                FUZZ_CHECK(!src.empty());
                continue;
            }
            check_any(p);
            if (ck.refuses_slash)
                check_shaped(p, ck.fn);
            paths.push_back(p);
        }
        if (paths.size() == 3) {
            check_order(paths[0], paths[1], paths[2]);
            check_order(paths[2], paths[1], paths[0]);
            check_order(paths[1], paths[0], paths[2]);
        }
    }
    // The shortcuts for the library's own checkers give what calling them
    // gives.
    for (const std::string& src : sources) {
        FUZZ_CHECK(outcome(src, fs::portable_name) == outcome(src, wrapped_portable_name));
        FUZZ_CHECK(outcome(src, fs::no_check) == outcome(src, wrapped_no_check));
        FUZZ_CHECK(outcome(src, fs::native) == outcome(src, wrapped_no_check));
    }
    // The grammar, ".." after the root included, gives what its steps give.
    for (const std::string& src : sources)
        FUZZ_CHECK(outcome(src, fs::no_check) == test_support::reference_append("", src));
    // Appending one path to another and the unchecked leaf replacement never
    // throw, and never leave a text the iterator cannot walk.
    fs::path a(sources[0], fs::no_check);
    const fs::path b(sources[1], fs::no_check);
    const std::string joined = test_support::reference_append(a.string(), b.string());
    a /= b;
    FUZZ_CHECK(a.string() == joined);
    check_any(a);
    a.m_replace_leaf(sources[2].c_str());
    check_any(a);
    return 0;
}
