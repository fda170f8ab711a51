#include "order/sample_permutation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace blendindex {
namespace {

// Every value of [0, n) comes out exactly once: small domains, where the cycle walk matters most
// (n just above a power of four), under several seeds, datasets and passes.
TEST(sample_permutation, is_a_bijection_of_small_domains) {
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{42},
                                     std::numeric_limits<std::uint64_t>::max()}) {
        for (std::uint64_t n = 0; n <= 300; ++n) {
            const sample_permutation pi(seed, n % 7, n % 3, n);
            std::vector<bool> seen(n, false);
            for (std::uint64_t x = 0; x < n; ++x) {
                const std::uint64_t y = pi(x);
                ASSERT_LT(y, n) << "seed " << seed << " n " << n << " x " << x;
                ASSERT_FALSE(seen[y]) << "seed " << seed << " n " << n << " x " << x;
                seen[y] = true;
            }
        }
    }
}

// Seed, dataset and pass each give another order; a permutation that moved nothing would pass
// the bijection test too.
TEST(sample_permutation, every_key_part_changes_the_order) {
    const auto first = [](std::uint64_t seed, std::uint64_t dataset, std::uint64_t pass) {
        std::vector<std::uint64_t> values;
        const sample_permutation pi(seed, dataset, pass, 1000);
        for (std::uint64_t x = 0; x < 1000; ++x) values.push_back(pi(x));
        return values;
    };
    const std::vector<std::uint64_t> base = first(1, 2, 3);
    EXPECT_NE(base, first(2, 2, 3));
    EXPECT_NE(base, first(1, 3, 3));
    EXPECT_NE(base, first(1, 2, 4));
    std::size_t fixed_points = 0;
    for (std::uint64_t x = 0; x < 1000; ++x) fixed_points += base[x] == x;
    EXPECT_LT(fixed_points, 10u);
    // The draws of a second pass follow the second pass's order.
    EXPECT_EQ(seeded_sample(1, 2, 1000, 1000 * 3 + 17), base[17]);
}

// The values that docs/permutation.md's reference implementation gives. The file is flat: one
// object a line, whose members this reads by name.
std::uint64_t member(const std::string& line, const std::string& name) {
    const std::size_t at = line.find("\"" + name + "\": ");
    EXPECT_NE(at, std::string::npos) << name << " in " << line;
    const char* begin = line.data() + at + name.size() + 4;
    std::uint64_t value = 0;
    std::from_chars(begin, line.data() + line.size(), value);
    return value;
}

std::vector<std::uint64_t> first_values(const std::string& line) {
    std::vector<std::uint64_t> values;
    const std::size_t open = line.find('[', line.find("\"first\""));
    const char* at = line.data() + open + 1;
    const char* const end = line.data() + line.find(']', open);
    while (at < end) {
        std::uint64_t value = 0;
        const auto result = std::from_chars(at, end, value);
        values.push_back(value);
        at = result.ptr;
        while (at < end && (*at == ',' || *at == ' ')) ++at;
    }
    return values;
}

TEST(sample_permutation, matches_the_test_vectors) {
    std::ifstream file(BLENDINDEX_PERMUTATION_VECTORS);
    ASSERT_TRUE(file) << BLENDINDEX_PERMUTATION_VECTORS;
    std::string line;
    int cases = 0;
    while (std::getline(file, line)) {
        if (line.find('{') == std::string::npos) continue;
        const sample_permutation pi(member(line, "seed"), member(line, "dataset"),
                                    member(line, "pass"), member(line, "n"));
        std::vector<std::uint64_t> computed;
        const std::vector<std::uint64_t> expected = first_values(line);
        for (std::uint64_t x = 0; x < expected.size(); ++x) computed.push_back(pi(x));
        EXPECT_EQ(computed, expected) << line;
        ++cases;
    }
    EXPECT_GE(cases, 40);
}

}  // namespace
}  // namespace blendindex
