#include "order/seeded_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/kernels_here.h"
#include "support/note_kernels.h"

namespace blendindex {
namespace {

// The sampler gives seeded_sample for every record, whatever order the records come in: records
// that cross passes (so that a slot's keys go stale), datasets that share a slot (more datasets
// than the few records ask slots for), sizes of 1 and just above a power of four (the longest
// walks), and counts that leave part of a block; and records in the order a cursor gives them,
// each dataset's draws one after the other, from one dataset (whose records walk as one group), a
// few (a group each), and many (too many to group, each record with its own keys), across windows
// of records and the edges of passes.
TEST(seeded_sampler, gives_the_seeded_sample_of_every_record) {
    struct case_ final {
        const char* name;
        std::vector<std::uint64_t> sizes;
        std::uint64_t expected_records;
        std::size_t count;
        bool in_order;
    };
    const std::vector<case_> cases = {
        {"two datasets, many passes", {5, 17}, 1000, 1000, false},
        {"sizes of 1 and 2 beside others", {1, 2, 1, 65, 1000}, 300, 777, false},
        {"datasets sharing slots", std::vector<std::uint64_t>(3000, 7), 4, 2049, false},
        {"one record", {4294967297}, 1, 1, false},
        {"no records", {3}, 0, 0, false},
        {"one dataset in order", {1000000007}, 10000, 10000, true},
        {"one dataset in order over passes", {1025}, 9000, 9000, true},
        {"a few datasets in order", {3, 1, 1025, 65537, 4294967297}, 20000, 20000, true},
        {"many datasets in order", std::vector<std::uint64_t>(3000, 1000), 9000, 9000, true},
    };
    for (const case_& c : cases) {
        std::mt19937_64 random(c.count);
        std::vector<BlendedIndexEntry> records(c.count);
        std::vector<std::uint64_t> drawn(c.sizes.size(), 0);
        for (BlendedIndexEntry& record : records) {
            record.dataset_index = random() % c.sizes.size();
            // In order, or draws up to several passes in, in no order.
            record.sample_index = c.in_order ? drawn[record.dataset_index]++
                                             : random() % (c.sizes[record.dataset_index] * 5 + 3);
        }
        std::vector<std::uint64_t> expected;
        for (const BlendedIndexEntry& record : records) {
            expected.push_back(seeded_sample(7, record.dataset_index, c.sizes[record.dataset_index],
                                             record.sample_index));
        }
        for (const kernel_choice kernel : testing::kernels_here()) {
            std::vector<BlendedIndexEntry> rewritten = records;
            seeded_sampler sampler(7, c.sizes, c.expected_records, kernel);
            sampler.rewrite(rewritten.data(), rewritten.size());
            std::vector<std::uint64_t> computed;
            for (const BlendedIndexEntry& record : rewritten) {
                computed.push_back(record.sample_index);
            }
            EXPECT_EQ(computed, expected) << c.name << ", kernel " << kernel_name(kernel);
        }
    }
    testing::note_kernels_run();
}

// The largest sizes and draws, where the halves are 32 bits and a pass's first draw is near 2^64.
TEST(seeded_sampler, handles_the_largest_sizes_and_draws) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::uint64_t> sizes = {most, most / 3, 3};
    std::vector<BlendedIndexEntry> records = {{0, most - 1}, {0, 0},        {1, most - 1},
                                              {1, most / 3}, {2, most - 1}, {2, most - 2}};
    std::vector<std::uint64_t> expected;
    for (const BlendedIndexEntry& record : records) {
        expected.push_back(seeded_sample(most, record.dataset_index, sizes[record.dataset_index],
                                         record.sample_index));
    }
    for (const kernel_choice kernel : testing::kernels_here()) {
        std::vector<BlendedIndexEntry> rewritten = records;
        seeded_sampler sampler(most, sizes, records.size(), kernel);
        sampler.rewrite(rewritten.data(), rewritten.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(rewritten[i].sample_index, expected[i])
                << i << ", kernel " << kernel_name(kernel);
        }
    }
}

// Records of one dataset of a size above 2^63 in runs of one pass and then of the pass before: a
// draw of the earlier pass lies less than a size below the later pass's first draw modulo 2^64, so
// that only comparing the draws themselves tells the passes apart.
TEST(seeded_sampler, tells_the_passes_apart_in_runs_of_the_largest_sizes) {
    constexpr std::uint64_t size = (std::uint64_t{1} << 63) + 12345;
    const std::vector<std::uint64_t> sizes = {size};
    std::vector<BlendedIndexEntry> records;
    for (const std::uint64_t first : {size, std::uint64_t{0}, size + 40}) {
        for (std::uint64_t i = 0; i < 40; ++i) records.push_back({0, first + i});
    }
    for (const kernel_choice kernel : testing::kernels_here()) {
        std::vector<BlendedIndexEntry> rewritten = records;
        seeded_sampler sampler(3, sizes, records.size(), kernel);
        sampler.rewrite(rewritten.data(), rewritten.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            ASSERT_EQ(rewritten[i].sample_index, seeded_sample(3, 0, size, records[i].sample_index))
                << "draw " << records[i].sample_index << ", kernel " << kernel_name(kernel);
        }
    }
}

// The sampler against seeded_sample on sizes where the network's domain changes: 1 and 2, each
// power of two with its neighbours (a power of four plus one walks longest; 2^32 and above have
// halves of 32 bits), and sizes of 2^63 and above, whose second pass starts past 2^63; at draws
// on both sides of each pass's edges and at random ones three passes deep, in random order, under
// seeds at both ends of their range, with one slot for every dataset and with all in one slot.
TEST(seeded_sampler, equals_one_record_at_a_time_at_the_edges_of_the_domains) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> sizes = {1, 2, 3};
    for (const int k : {2, 3, 4, 5, 6, 8, 16, 31, 32, 33, 47, 62, 63}) {
        const std::uint64_t power = std::uint64_t{1} << k;
        sizes.insert(sizes.end(), {power - 1, power, power + 1});
    }
    sizes.insert(sizes.end(), {(std::uint64_t{1} << 63) + 12345, most - 1, most});
    std::mt19937_64 random(29);
    std::vector<BlendedIndexEntry> records;
    for (std::uint64_t d = 0; d < sizes.size(); ++d) {
        const std::uint64_t size = sizes[d];
        // The last draw of the first pass, the first two of the second (both wrap at 2^64 - 1).
        for (const std::uint64_t draw :
             {std::uint64_t{0}, std::uint64_t{1}, size - 1, size, size + 1, most}) {
            records.push_back({d, draw});
        }
        for (int i = 0; i < 20; ++i) {
            const std::uint64_t deepest = size > most / 3 ? most : size * 3;
            records.push_back({d, random() % deepest});
        }
    }
    std::shuffle(records.begin(), records.end(), random);
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{42}, most}) {
        std::vector<std::uint64_t> expected;
        for (const BlendedIndexEntry& record : records) {
            expected.push_back(seeded_sample(seed, record.dataset_index,
                                             sizes[record.dataset_index], record.sample_index));
        }
        for (const std::uint64_t expected_records : {std::uint64_t{1}, std::uint64_t{1} << 20}) {
            for (const kernel_choice kernel : testing::kernels_here()) {
                std::vector<BlendedIndexEntry> rewritten = records;
                seeded_sampler sampler(seed, sizes, expected_records, kernel);
                sampler.rewrite(rewritten.data(), rewritten.size());
                for (std::size_t i = 0; i < records.size(); ++i) {
                    ASSERT_EQ(rewritten[i].sample_index, expected[i])
                        << "seed " << seed << " slots for " << expected_records << " kernel "
                        << static_cast<int>(kernel) << " size " << sizes[records[i].dataset_index]
                        << " draw " << records[i].sample_index;
                }
            }
        }
    }
}

}  // namespace
}  // namespace blendindex
