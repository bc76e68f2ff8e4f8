// Properties of many generated paths: the decomposition identities, both
// iteration directions, normalization, and operator< as a strict weak order.

#include "filesystem/compound_operations.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"
#include "path_elements.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace fs = ketra::filesystem;

namespace {

// Sources from a small alphabet of elements, separators that may double, and
// an optional root and trailing separator.
std::string random_source(std::mt19937& rng) {
    static const char* const elements[] = {"a", "b", ".", "..", "x.y", "", "a.", "..x"};
    std::uniform_int_distribution<int> pick(0, 7), count(0, 6), coin(0, 3);
    std::string src;
    if (coin(rng) == 0)
        src += '/';
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            src += coin(rng) == 0 ? "//" : "/";
        src += elements[pick(rng)];
    }
    if (coin(rng) == 0)
        src += '/';
    return src;
}

// The checks that hold for every path whose names contain no '/'.
void check_shape_properties(const fs::path& p, fs::name_check_fn checker) {
    // The stored text is reproduced by parsing it again.
    EXPECT_EQ(fs::path(p.string(), checker).string(), p.string());

    fs::path joined = p.branch_path();
    joined /= fs::path(p.leaf(), fs::no_check);
    EXPECT_EQ(joined.string(), p.string()) << "branch_path / leaf";
    fs::path rooted = p.root_path();
    rooted /= p.relative_path();
    EXPECT_EQ(rooted.string(), p.string()) << "root_path / relative_path";
    EXPECT_EQ(fs::basename(p) + fs::extension(p), p.leaf());

    EXPECT_EQ(test_support::elements_backward(p), test_support::elements_forward(p));

    fs::path once(p);
    once.normalize();
    fs::path twice(once);
    twice.normalize();
    EXPECT_EQ(twice.string(), once.string()) << "normalize is idempotent";
    EXPECT_EQ(once.empty(), p.empty());
    EXPECT_TRUE(test_support::dot_dots_only_leading(once)) << once;
}

TEST(PathProperties, GeneratedPaths) {
    const fs::name_check_fn checkers[] = {fs::portable_name, fs::portable_posix_name,
                                          fs::windows_name, fs::portable_file_name,
                                          fs::portable_directory_name};
    std::mt19937 rng(20261220);
    std::vector<fs::path> sample;
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string src = random_source(rng);
        SCOPED_TRACE("source '" + src + "'");
        for (fs::name_check_fn checker : checkers) {
            fs::path p;
            try {
                p = fs::path(src, checker);
            } catch (const fs::filesystem_error&) {
                continue;
            }
            ++accepted;
            check_shape_properties(p, checker);
            if (::testing::Test::HasFailure())
                return;
        }
        if (sample.size() < 150)
            sample.emplace_back(src, fs::no_check);
    }
    // Every checker must have accepted a fair share, or the run shows little.
    EXPECT_GT(accepted, 20000);

    // operator< is a strict weak order on the sample, and == agrees with it.
    const std::size_t n = sample.size();
    auto equiv = [](const fs::path& a, const fs::path& b) { return !(a < b) && !(b < a); };
    for (std::size_t i = 0; i < n; ++i) {
        const fs::path& a = sample[i];
        ASSERT_FALSE(a < a) << a;
        for (std::size_t j = 0; j < n; ++j) {
            const fs::path& b = sample[j];
            ASSERT_FALSE(a < b && b < a) << a << " , " << b;
            ASSERT_EQ(a == b, equiv(a, b)) << a << " , " << b;
            for (std::size_t k = 0; k < n; ++k) {
                const fs::path& c = sample[k];
                if (a < b && b < c) {
                    ASSERT_TRUE(a < c) << a << " , " << b << " , " << c;
                }
                if (equiv(a, b) && equiv(b, c)) {
                    ASSERT_TRUE(equiv(a, c)) << a << " , " << b << " , " << c;
                }
            }
        }
    }
}

} // namespace
