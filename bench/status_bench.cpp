// Status queries over existing files: ketra::filesystem against
// std::filesystem and a bare loop of stat calls.

#include "bench_support.hpp"

#include "filesystem/operations.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kfs = ketra::filesystem;
namespace sfs = std::filesystem;

namespace {

// The files every status benchmark queries, made once per run.
const std::vector<std::string>& status_files() {
    static const std::vector<std::string> files = [] {
        const std::size_t n = bench_support::workload_size(10000, 100);
        const std::string dir = bench_support::scratch_subdir("status");
        bench_support::make_files(dir, n, "f", 16);
        std::vector<std::string> names;
        names.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            names.push_back(dir + "/" + bench_support::numbered("f", i));
        return names;
    }();
    return files;
}

template <class Path> std::vector<Path> paths_of() {
    std::vector<Path> out;
    for (const std::string& s : status_files())
        out.emplace_back(s);
    return out;
}

template <class Path, class Query> void run_queries(benchmark::State& state, Query query) {
    const std::vector<Path> paths = paths_of<Path>();
    for (auto _ : state) {
        for (const Path& p : paths) {
            auto answer = query(p);
            benchmark::DoNotOptimize(answer);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
}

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
void file_size_bare(benchmark::State& state) {
    run_queries<std::string>(state, [](const std::string& p) {
        const struct stat st = stat_or_throw(p);
        if (S_ISDIR(st.st_mode))
            throw std::runtime_error("is a directory");
        return st.st_size;
    });
}

} // namespace

BENCHMARK(exists_ketra)->Name("exists/ketra");
BENCHMARK(exists_std)->Name("exists/std");
BENCHMARK(exists_bare)->Name("exists/bare");
BENCHMARK(is_directory_ketra)->Name("is_directory/ketra");
BENCHMARK(is_directory_std)->Name("is_directory/std");
BENCHMARK(is_directory_bare)->Name("is_directory/bare");
BENCHMARK(file_size_ketra)->Name("file_size/ketra");
BENCHMARK(file_size_std)->Name("file_size/std");
BENCHMARK(file_size_bare)->Name("file_size/bare");
