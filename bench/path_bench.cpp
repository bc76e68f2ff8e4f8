// Path values: ketra::filesystem::path against std::filesystem::path and
// against a bare loop over std::string that does the least the operation
// needs (copy the text, look every character up in a table).

#include "bench_support.hpp"

#include "filesystem/path.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kfs = ketra::filesystem;
namespace sfs = std::filesystem;

namespace {

// Six elements, every name short enough for the small-string buffer.
const std::string rel_text = "src/lib/module/sub/impl/file_name.cpp";
// Same 37 characters as rel_text except at index 34, where 'h' stands for 'c', so a comparison has
// to get through 34 equal characters and five equal elements before it is decided.
const std::string other_text = "src/lib/module/sub/impl/file_name.hpp";
// Both ".." elements cancel the name before them, which leaves "src/module/impl/file_name.cpp".
const std::string dotdot_text = "src/lib/../module/sub/../impl/file_name.cpp";
const std::string element_text = "generated";

// The characters a portable name may hold, and the separator.
constexpr std::array<bool, 256> make_allowed() {
    // Value-initialised to false, so any byte not listed below is refused, including the
    // terminating zero and all bytes from 0x80 up.
    std::array<bool, 256> t{};
    const char set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-/";
    for (const char* c = set; *c != '\0'; ++c)
        t[static_cast<unsigned char>(*c)] = true;
    return t;
}
constexpr std::array<bool, 256> allowed = make_allowed();

// Element order as a character order: '/' below every other byte.
constexpr std::array<unsigned short, 256> make_rank() {
    // Ranks run from 0 to 256, one more value than a byte can hold, hence unsigned short.
    std::array<unsigned short, 256> t{};
    // In plain byte order '.' (46) sorts before '/' (47), which would put "a.b" ahead of "a/b".
    // Element order wants "a" before "a.b", so '/' gets 0 and '.' gets 47.
    for (int c = 0; c < 256; ++c)
        t[c] = static_cast<unsigned short>(c == '/' ? 0 : c + 1);
    return t;
}
constexpr std::array<unsigned short, 256> rank = make_rank();

// ---- the bare loops ---------------------------------------------------------------

void check_chars(const char* p, std::size_t n) {
    // The results are and-ed together over the whole text instead of stopping at the first bad
    // character, so the cost depends on the length alone. An empty text passes.
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i)
        ok &= allowed[static_cast<unsigned char>(p[i])];
    if (!ok)
        throw std::invalid_argument("bad character");
}

// Copies first and checks the copy, so one pass of each is paid. A bad character throws
// std::invalid_argument and the copy is released on the way out.
std::string bare_checked_copy(const char* p, std::size_t n) {
    std::string out(p, n);
    check_chars(out.data(), out.size());
    return out;
}

// Expects a base that is neither empty nor ends in '/', because the separator is added
// unconditionally. Only the new element is checked; the base counts as checked already.
std::string bare_append(const std::string& base, const std::string& elem) {
    std::string out;
    // Reserving the final length, 37 + 1 + 9 = 47 characters for the benchmark texts, keeps the
    // appends below from reallocating.
    out.reserve(base.size() + 1 + elem.size());
    out.append(base);
    out.push_back('/');
    check_chars(elem.data(), elem.size());
    out.append(elem);
    return out;
}

// Takes what stands before the last '/', or nothing if there is none. For rel_text the slash is at
// index 23, giving "src/lib/module/sub/impl". The result goes through the character check again.
std::string bare_branch(const std::string& s) {
    const std::string::size_type slash = s.rfind('/');
    return bare_checked_copy(s.data(), slash == std::string::npos ? 0 : slash);
}

// Takes what follows the last '/', or the whole text if there is none: rel_text gives the 13
// characters of "file_name.cpp". A text ending in '/' gives an empty string, since substr accepts
// a start equal to the size.
std::string bare_leaf(const std::string& s) {
    const std::string::size_type slash = s.rfind('/');
    return s.substr(slash == std::string::npos ? 0 : slash + 1);
}

// Calls each once per element, in order. An empty text gives no call, a leading or doubled '/'
// gives an empty element, and a trailing '/' adds none.
template <class F> void bare_split(const std::string& s, F&& each) {
    // One string is reused for all elements so that its buffer can be kept between them. The
    // reference passed to the callback therefore shows a given element only during that call.
    std::string element;
    std::string::size_type pos = 0;
    while (pos < s.size()) {
        std::string::size_type stop = s.find('/', pos);
        if (stop == std::string::npos)
            stop = s.size();
        element.assign(s, pos, stop - pos);
        each(element);
        // Steps over the separator. After the last element stop is s.size(), so pos ends one past
        // the size and the loop stops.
        pos = stop + 1;
    }
}

// Compares by rank up to the shorter length; the first differing character decides. For rel_text
// and other_text that is 'c' against 'h', so the answer is true.
bool bare_less(const std::string& a, const std::string& b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned short x = rank[static_cast<unsigned char>(a[i])];
        const unsigned short y = rank[static_cast<unsigned char>(b[i])];
        if (x != y)
            return x < y;
    }
    // One text is a prefix of the other here, so the shorter sorts first; equal texts give false,
    // as a strict ordering requires.
    return a.size() < b.size();
}

// Removes every name followed by ".." from a relative path.
std::string bare_normalize(const std::string& s) {
    // Builds the result in one pass, using starts as a stack: each name pushes its offset in out,
    // and a ".." pops the last one and cuts out back to it.
    std::string out;
    out.reserve(s.size());
    // A fixed array on the stack keeps this bookkeeping free of heap allocations. dotdot_text has
    // at most four names open at a time.
    std::size_t starts[64];
    std::size_t depth = 0;
    std::string::size_type pos = 0;
    while (pos < s.size()) {
        std::string::size_type stop = s.find('/', pos);
        if (stop == std::string::npos)
            stop = s.size();
        // The length is tested first, so s[pos + 1] is read only when the element really has two
        // characters.
        const bool dotdot = stop - pos == 2 && s[pos] == '.' && s[pos + 1] == '.';
        if (dotdot && depth > 0) {
            // Cuts off the last name together with the separator before it: in "src/lib" the name
            // starts at 4, so out shrinks to 3 characters, "src". A name at offset 0 has no
            // separator to drop.
            const std::size_t start = starts[--depth];
            out.resize(start == 0 ? 0 : start - 1);
        } else {
            // Reached for names and for a ".." with nothing left to cancel, which is kept:
            // "a/../.." becomes "..".
            if (!out.empty())
                out.push_back('/');
            // Recorded after the separator is written, so the offset is that of the name's first
            // character. A kept ".." is not recorded, so a later ".." cannot cancel it.
            if (!dotdot && depth < 64)
                starts[depth++] = out.size();
            out.append(s, pos, stop - pos);
        }
        pos = stop + 1;
    }
    // Everything was cancelled, or the text was empty; the result is then "." and not an empty
    // path.
    if (out.empty())
        out.assign(1, '.');
    return out;
}

// ---- construction -------------------------------------------------------------

void path_construct_ketra(benchmark::State& state) {
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        kfs::path p(rel_text);
        // Keeps the compiler from dropping the unused result. The object dies at the end of each
        // iteration, so its destruction is timed along with its construction.
        benchmark::DoNotOptimize(p);
    }
}

void path_construct_std(benchmark::State& state) {
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        sfs::path p(rel_text);
        benchmark::DoNotOptimize(p);
    }
}

void path_construct_bare(benchmark::State& state) {
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        std::string s = bare_checked_copy(rel_text.data(), rel_text.size());
        benchmark::DoNotOptimize(s);
    }
}

void path_construct_cstr_ketra(benchmark::State& state) {
    const char* src = rel_text.c_str();
    // Makes the pointer opaque to the optimizer, so nothing it may know about the text can be
    // carried into the loop.
    benchmark::DoNotOptimize(src);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        kfs::path p(src);
        benchmark::DoNotOptimize(p);
    }
}

void path_construct_cstr_std(benchmark::State& state) {
    const char* src = rel_text.c_str();
    benchmark::DoNotOptimize(src);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        sfs::path p(src);
        benchmark::DoNotOptimize(p);
    }
}

void path_construct_cstr_bare(benchmark::State& state) {
    const char* src = rel_text.c_str();
    benchmark::DoNotOptimize(src);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        // Only a pointer is given, so finding the terminator is part of the work timed here.
        std::string s = bare_checked_copy(src, std::char_traits<char>::length(src));
        benchmark::DoNotOptimize(s);
    }
}

// ---- append -------------------------------------------------------------------

void path_append_ketra(benchmark::State& state) {
    const kfs::path base(rel_text);
    const kfs::path elem(element_text);
    // The operands are built before the counters and the loop, leaving just the joining and the
    // result's lifetime inside.
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        kfs::path p = base / elem;
        benchmark::DoNotOptimize(p);
    }
}

void path_append_std(benchmark::State& state) {
    const sfs::path base(rel_text);
    const sfs::path elem(element_text);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        sfs::path p = base / elem;
        benchmark::DoNotOptimize(p);
    }
}

void path_append_bare(benchmark::State& state) {
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        std::string s = bare_append(rel_text, element_text);
        benchmark::DoNotOptimize(s);
    }
}

// ---- decomposition ------------------------------------------------------------

void path_leaf_ketra(benchmark::State& state) {
    const kfs::path p(rel_text);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        std::string leaf = p.leaf();
        benchmark::DoNotOptimize(leaf);
    }
}

void path_leaf_std(benchmark::State& state) {
    const sfs::path p(rel_text);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        // filename() returns a path, not a string, so this contender also pays for building a path
        // object, while the other two end with a std::string.
        sfs::path leaf = p.filename();
        benchmark::DoNotOptimize(leaf);
    }
}

void path_leaf_bare(benchmark::State& state) {
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        std::string leaf = bare_leaf(rel_text);
        benchmark::DoNotOptimize(leaf);
    }
}

void path_branch_path_ketra(benchmark::State& state) {
    const kfs::path p(rel_text);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        kfs::path branch = p.branch_path();
        benchmark::DoNotOptimize(branch);
    }
}

void path_branch_path_std(benchmark::State& state) {
    const sfs::path p(rel_text);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        sfs::path branch = p.parent_path();
        benchmark::DoNotOptimize(branch);
    }
}

void path_branch_path_bare(benchmark::State& state) {
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        std::string branch = bare_branch(rel_text);
        benchmark::DoNotOptimize(branch);
    }
}

// ---- element iteration ------------------------------------------------------------

template <class Path> void walk(const Path& p) {
    // Binding by reference avoids a copy when the iterator yields a reference. Passing the address
    // out obliges the compiler to have the element in memory.
    for (const auto& element : p)
        benchmark::DoNotOptimize(&element);
}

void path_iterate_ketra(benchmark::State& state) {
    // Built once, outside the loop: any splitting a path type does during construction is not seen
    // here. The path_construct_iterate group times both together.
    const kfs::path p(rel_text);
    bench_support::op_counters counters(state);
    for (auto _ : state)
        walk(p);
}

void path_iterate_std(benchmark::State& state) {
    const sfs::path p(rel_text);
    bench_support::op_counters counters(state);
    for (auto _ : state)
        walk(p);
}

void path_iterate_bare(benchmark::State& state) {
    bench_support::op_counters counters(state);
    // There is no prepared state to walk, so the separators are searched for again in every
    // iteration.
    for (auto _ : state)
        bare_split(rel_text, [](const std::string& e) { benchmark::DoNotOptimize(&e); });
}

void path_construct_iterate_ketra(benchmark::State& state) {
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        const kfs::path p(rel_text);
        walk(p);
    }
}

void path_construct_iterate_std(benchmark::State& state) {
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        const sfs::path p(rel_text);
        walk(p);
    }
}

void path_construct_iterate_bare(benchmark::State& state) {
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        // The checked copy stands for construction and the split for the walk, matching the two
        // steps of the other contenders.
        const std::string s = bare_checked_copy(rel_text.data(), rel_text.size());
        bare_split(s, [](const std::string& e) { benchmark::DoNotOptimize(&e); });
    }
}

// ---- ordering and normalization -------------------------------------------------

void path_less_ketra(benchmark::State& state) {
    const kfs::path a(rel_text);
    const kfs::path b(other_text);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        bool less = a < b;
        benchmark::DoNotOptimize(less);
    }
}

void path_less_std(benchmark::State& state) {
    const sfs::path a(rel_text);
    const sfs::path b(other_text);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        bool less = a < b;
        benchmark::DoNotOptimize(less);
    }
}

void path_less_bare(benchmark::State& state) {
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        bool less = bare_less(rel_text, other_text);
        benchmark::DoNotOptimize(less);
    }
}

void path_normalize_ketra(benchmark::State& state) {
    const kfs::path src(dotdot_text);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        // normalize() works in place, so every iteration needs a fresh copy; otherwise all but the
        // first would time a path already in normal form.
        kfs::path p(src);
        p.normalize();
        benchmark::DoNotOptimize(p);
    }
}

void path_normalize_std(benchmark::State& state) {
    const sfs::path src(dotdot_text);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        // lexically_normal() leaves src alone and returns a new path, so no separate copy is
        // needed.
        sfs::path p = src.lexically_normal();
        benchmark::DoNotOptimize(p);
    }
}

void path_normalize_bare(benchmark::State& state) {
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        std::string s = bare_normalize(dotdot_text);
        benchmark::DoNotOptimize(s);
    }
}

// ---- long texts --------------------------------------------------------------------

// Texts of about 1 MiB and 2 MiB (16 KiB and 32 KiB for the smoke test), made
// of whole repetitions of a piece, on which normalization and the removal of
// ".." after the root are timed: each must take twice as long on the text
// twice as long.
std::size_t long_size(std::size_t mib) {
    // The factor is applied after the base size is chosen, so the two lengths keep their ratio of
    // two in the smoke test as well.
    return mib * bench_support::workload_size(std::size_t(1) << 20, std::size_t(16) << 10);
}

// The head counts towards size, and the result stops less than one piece short of it, so no piece
// is cut. For example, 16384 with a 15-character piece gives 1092 repetitions, 16380 characters.
// The piece must not be empty, or the loop would not end.
std::string repeated(const std::string& head, const std::string& piece, std::size_t size) {
    std::string out(head);
    while (out.size() + piece.size() <= size)
        out += piece;
    return out;
}

// Many short "name/.." pairs, each repetition cancelled entirely.
std::string pairs_text(std::size_t size) {
    // In each piece b and c go at once and the last ".." removes a, so no more than two names are
    // open however long the text is.
    return repeated("", "a/b/../c/../../", size);
}

// One deep chain of names, then as many ".." elements: "a/a/.../a/../../..".
std::string deep_text(std::size_t size) {
    // A name costs two characters ("a/") and a ".." three ("/.."), so n of each take 5n - 1, the
    // first ".." having no slash of its own. A size of 16384 gives n = 3276 and 16379 characters.
    const std::size_t n = size / 5;
    std::string out = repeated("", "a/", 2 * n);
    // The chain already ends in '/', so the first ".." is added without one and the loop starts at
    // 1, making n in all.
    out += "..";
    for (std::size_t i = 1; i < n; ++i)
        out += "/..";
    return out;
}

// One name below the root, then ".." elements: all but the first climb past
// the root and go.
std::string root_text(std::size_t size) {
    return repeated("/a", "/..", size);
}

// ".." elements right after the root, which construction removes.
std::string root_source(std::size_t size) {
    // The head is itself "/..", so unlike root_text there is no name after the root.
    return repeated("/..", "/..", size);
}

void normalize_long(benchmark::State& state, const std::string& text) {
    const kfs::path src(text, kfs::no_check);
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        kfs::path p(src); // the copy of the text is timed too
        p.normalize();
        benchmark::DoNotOptimize(p);
    }
    // Counts the input length, not that of the normalized result. If the time is linear in the
    // length, the 1 MiB and 2 MiB runs report about the same throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void construct_long(benchmark::State& state, const std::string& text) {
    bench_support::op_counters counters(state);
    for (auto _ : state) {
        kfs::path p(text);
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The text generator and the size are template arguments, so each instantiation is a plain
// benchmark function that can be registered. The text is built before the timed loop, and the
// temporary lives until normalize_long returns.
template <std::string (*Make)(std::size_t), std::size_t MiB>
void path_normalize_long_ketra(benchmark::State& state) {
    normalize_long(state, Make(long_size(MiB)));
}

template <std::string (*Make)(std::size_t), std::size_t MiB>
void path_construct_long_ketra(benchmark::State& state) {
    construct_long(state, Make(long_size(MiB)));
}

} // namespace

// Names are workload/contender; compare.py groups on them.
BENCHMARK(path_construct_ketra)->Name("path_construct/ketra");
BENCHMARK(path_construct_std)->Name("path_construct/std");
BENCHMARK(path_construct_bare)->Name("path_construct/bare");
BENCHMARK(path_construct_cstr_ketra)->Name("path_construct_cstr/ketra");
BENCHMARK(path_construct_cstr_std)->Name("path_construct_cstr/std");
BENCHMARK(path_construct_cstr_bare)->Name("path_construct_cstr/bare");
BENCHMARK(path_append_ketra)->Name("path_append/ketra");
BENCHMARK(path_append_std)->Name("path_append/std");
BENCHMARK(path_append_bare)->Name("path_append/bare");
BENCHMARK(path_leaf_ketra)->Name("path_leaf/ketra");
BENCHMARK(path_leaf_std)->Name("path_leaf/std");
BENCHMARK(path_leaf_bare)->Name("path_leaf/bare");
BENCHMARK(path_branch_path_ketra)->Name("path_branch_path/ketra");
BENCHMARK(path_branch_path_std)->Name("path_branch_path/std");
BENCHMARK(path_branch_path_bare)->Name("path_branch_path/bare");
BENCHMARK(path_iterate_ketra)->Name("path_iterate/ketra");
BENCHMARK(path_iterate_std)->Name("path_iterate/std");
BENCHMARK(path_iterate_bare)->Name("path_iterate/bare");
BENCHMARK(path_construct_iterate_ketra)->Name("path_construct_iterate/ketra");
BENCHMARK(path_construct_iterate_std)->Name("path_construct_iterate/std");
BENCHMARK(path_construct_iterate_bare)->Name("path_construct_iterate/bare");
BENCHMARK(path_less_ketra)->Name("path_less/ketra");
BENCHMARK(path_less_std)->Name("path_less/std");
BENCHMARK(path_less_bare)->Name("path_less/bare");
BENCHMARK(path_normalize_ketra)->Name("path_normalize/ketra");
BENCHMARK(path_normalize_std)->Name("path_normalize/std");
BENCHMARK(path_normalize_bare)->Name("path_normalize/bare");
// The long texts have one contender only: each run is compared with the one of twice the size. The
// explicit names replace the template spellings with the workload/contender form.
BENCHMARK(path_normalize_long_ketra<pairs_text, 1>)->Name("path_normalize_pairs_1MiB/ketra");
BENCHMARK(path_normalize_long_ketra<pairs_text, 2>)->Name("path_normalize_pairs_2MiB/ketra");
BENCHMARK(path_normalize_long_ketra<deep_text, 1>)->Name("path_normalize_deep_1MiB/ketra");
BENCHMARK(path_normalize_long_ketra<deep_text, 2>)->Name("path_normalize_deep_2MiB/ketra");
BENCHMARK(path_normalize_long_ketra<root_text, 1>)->Name("path_normalize_root_1MiB/ketra");
BENCHMARK(path_normalize_long_ketra<root_text, 2>)->Name("path_normalize_root_2MiB/ketra");
BENCHMARK(path_construct_long_ketra<pairs_text, 1>)->Name("path_construct_pairs_1MiB/ketra");
BENCHMARK(path_construct_long_ketra<pairs_text, 2>)->Name("path_construct_pairs_2MiB/ketra");
BENCHMARK(path_construct_long_ketra<deep_text, 1>)->Name("path_construct_deep_1MiB/ketra");
BENCHMARK(path_construct_long_ketra<deep_text, 2>)->Name("path_construct_deep_2MiB/ketra");
// Uses root_source and not root_text, because only ".." elements directly after the root exercise
// their removal during construction.
BENCHMARK(path_construct_long_ketra<root_source, 1>)->Name("path_construct_root_1MiB/ketra");
BENCHMARK(path_construct_long_ketra<root_source, 2>)->Name("path_construct_root_2MiB/ketra");
