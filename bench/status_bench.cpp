// Status queries over existing files: ketra::filesystem against
// std::filesystem and a bare loop of stat calls; and file_size of missing
// files, its failure held in an error against the same failure thrown and
// caught, and against the bare stat calls that fail.

#include "bench_support.hpp"

#include "filesystem/operations.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kfs = ketra::filesystem;
namespace sfs = std::filesystem;

namespace {

// The files every status benchmark queries, made once per run.
const std::vector<std::string>& status_files() {
    // The lambda runs on the first call only, so the files are made when the first benchmark that
    // needs them starts, and later ones query the same names.
    static const std::vector<std::string> files = [] {
        const std::size_t n = bench_support::workload_size(10000, 100);
        const std::string dir = bench_support::scratch_subdir("status");
        bench_support::make_files(dir, n, "f", 16);
        std::vector<std::string> names;
        names.reserve(n);
        // numbered() has to yield the names make_files() gave for the same prefix. If they
        // differed, the exists rows would time failed lookups without complaint, while the bare
        // is_directory and file_size rows would throw.
        for (std::size_t i = 0; i < n; ++i)
            names.push_back(dir + "/" + bench_support::numbered("f", i));
        return names;
    }();
    return files;
}

// As many names of files that do not exist, in a directory that does.
const std::vector<std::string>& missing_files() {
    // Only the directory is made and nothing is written into it, so a lookup gets as far as the
    // last element of the path and fails there.
    static const std::vector<std::string> files = [] {
        const std::size_t n = bench_support::workload_size(10000, 100);
        const std::string dir = bench_support::scratch_subdir("status_missing");
        std::vector<std::string> names;
        names.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            names.push_back(dir + "/" + bench_support::numbered("m", i));
        return names;
    }();
    return files;
}

// Converts the names ahead of the timed loop, so that no row includes the cost of building a Path.
template <class Path> std::vector<Path> paths_of(const std::vector<std::string>& names) {
    std::vector<Path> out;
    for (const std::string& s : names)
        out.emplace_back(s);
    return out;
}

// One iteration is a full pass over names: with 10000 names, 3 iterations count as 30000 items.
// The default argument is evaluated at each call that leaves names out, and the first such call
// creates the status files.
template <class Path, class Query>
void run_queries(benchmark::State& state, Query query,
                 const std::vector<std::string>& names = status_files()) {
    const std::vector<Path> paths = paths_of<Path>(names);
    for (auto _ : state) {
        for (const Path& p : paths) {
            // The answer is handed to DoNotOptimize because the compiler could otherwise drop work
            // whose result nobody reads.
            auto answer = query(p);
            benchmark::DoNotOptimize(answer);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
}

// The struct keyword is required in the return type, since the function stat hides the type of the
// same name. Symbolic links are followed, as ::stat does.
struct stat stat_or_throw(const std::string& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0)
        throw std::runtime_error("stat " + p);
    return st;
}

void exists_ketra(benchmark::State& state) {
    run_queries<kfs::path>(state, [](const kfs::path& p) { return kfs::exists(p); });
}
void exists_std(benchmark::State& state) {
    run_queries<sfs::path>(state, [](const sfs::path& p) { return sfs::exists(p); });
}
// Any failure of stat counts as "does not exist" here, whatever errno says;
// std::filesystem::exists throws for errors other than a missing file.
void exists_bare(benchmark::State& state) {
    run_queries<std::string>(state, [](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0;
    });
}

void is_directory_ketra(benchmark::State& state) {
    run_queries<kfs::path>(state, [](const kfs::path& p) { return kfs::is_directory(p); });
}
void is_directory_std(benchmark::State& state) {
    run_queries<sfs::path>(state, [](const sfs::path& p) { return sfs::is_directory(p); });
}
// A missing file throws here, where std::filesystem::is_directory would answer false. The rows
// stay comparable because the queried files exist.
void is_directory_bare(benchmark::State& state) {
    run_queries<std::string>(
        state, [](const std::string& p) { return S_ISDIR(stat_or_throw(p).st_mode); });
}

void file_size_ketra(benchmark::State& state) {
    run_queries<kfs::path>(state, [](const kfs::path& p) { return kfs::file_size(p); });
}
void file_size_std(benchmark::State& state) {
    run_queries<sfs::path>(state, [](const sfs::path& p) { return sfs::file_size(p); });
}
// Does one mode test beyond the stat call, refusing directories before the size is used. With the
// regular files of status_files() neither throw is reached.
void file_size_bare(benchmark::State& state) {
    run_queries<std::string>(state, [](const std::string& p) {
        const struct stat st = stat_or_throw(p);
        if (S_ISDIR(st.st_mode))
            throw std::runtime_error("is a directory");
        return st.st_size;
    });
}

// The failure is built in full each time (who, path, message), as the
// exception holds it.
void file_size_missing_ketra(benchmark::State& state) {
    // One error object serves the whole run and is captured by reference. It goes through
    // DoNotOptimize as well as the size, so filling it in counts as used work.
    kfs::error err;
    run_queries<kfs::path>(
        state,
        [&err](const kfs::path& p) {
            const std::int64_t size = kfs::file_size(p, err);
            benchmark::DoNotOptimize(err);
            return size;
        },
        missing_files());
}
// Both returns of the lambda must have the same type for its return type to be deduced, hence the
// cast in the handler. Throw and catch both happen inside the query, so each name pays for the
// full unwinding.
void file_size_missing_throw(benchmark::State& state) {
    run_queries<kfs::path>(
        state,
        [](const kfs::path& p) {
            try {
                return kfs::file_size(p);
            } catch (const kfs::filesystem_error& e) {
                return static_cast<std::int64_t>(-e.system_code());
            }
        },
        missing_files());
}
// errno is read only in the branch where stat has just failed, before another call can change it.
// A missing file gives -ENOENT, which is -2 on Linux.
void file_size_missing_bare(benchmark::State& state) {
    run_queries<std::string>(
        state,
        [](const std::string& p) {
            struct stat st;
            return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size)
                                               : static_cast<std::int64_t>(-errno);
        },
        missing_files());
}

} // namespace

// The names follow operation/contender, so a filter such as "exists/" selects the rows to compare
// with each other.
BENCHMARK(exists_ketra)->Name("exists/ketra");
BENCHMARK(exists_std)->Name("exists/std");
BENCHMARK(exists_bare)->Name("exists/bare");
BENCHMARK(is_directory_ketra)->Name("is_directory/ketra");
BENCHMARK(is_directory_std)->Name("is_directory/std");
BENCHMARK(is_directory_bare)->Name("is_directory/bare");
BENCHMARK(file_size_ketra)->Name("file_size/ketra");
BENCHMARK(file_size_std)->Name("file_size/std");
BENCHMARK(file_size_bare)->Name("file_size/bare");
BENCHMARK(file_size_missing_ketra)->Name("file_size_missing/ketra");
BENCHMARK(file_size_missing_throw)->Name("file_size_missing/throw");
BENCHMARK(file_size_missing_bare)->Name("file_size_missing/bare");
