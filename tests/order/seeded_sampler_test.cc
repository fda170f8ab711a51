#include "order/seeded_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "order/seeded_buffers.h"
#include "support/kernels_here.h"
#include "support/note_kernels.h"

namespace blendindex {
namespace {

// How a table's records draw: in no order, up to several passes in; or each dataset's draws one
// after the other, as a cursor gives them, from the first (in_order), with dataset d drawn at a
// share that grows with d (rarely_drawn), or from 20 draws before the end of the first pass
// (pass_end).
enum class draw_order { none, in_order, rarely_drawn, pass_end };

struct records_case final {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::uint64_t expected_records;
    std::size_t count;
    draw_order order;
};

std::vector<BlendedIndexEntry> records_of(const records_case& c) {
    std::mt19937_64 random(c.count);
    std::vector<BlendedIndexEntry> records(c.count);
    std::vector<std::uint64_t> drawn(c.sizes.size(), 0);
    if (c.order == draw_order::pass_end) {
        for (std::size_t d = 0; d < drawn.size(); ++d) drawn[d] = c.sizes[d] - 20;
    }
    for (BlendedIndexEntry& record : records) {
        const std::uint64_t d = random() % c.sizes.size();
        record.dataset_index =
            c.order == draw_order::rarely_drawn ? std::max(d, random() % c.sizes.size()) : d;
        record.sample_index = c.order == draw_order::none
                                  ? random() % (c.sizes[record.dataset_index] * 5 + 3)
                                  : drawn[record.dataset_index]++;
    }
    return records;
}

// The sampler gives seeded_sample for every record, whatever order the records come in: records
// that cross passes (so that a slot's keys go stale), datasets that share a slot (more datasets
// than the few records ask slots for), sizes of 1 and just above a power of four (the longest
// walks), and counts that leave part of a block; and records in the order a cursor gives them,
// each dataset's draws one after the other, from one dataset (whose records walk as one group), a
// few (a group each), and many (buffered, and where the buffers do not serve, each record with its
// own keys), across windows of records and the edges of passes.
TEST(seeded_sampler, gives_the_seeded_sample_of_every_record) {
    std::vector<std::uint64_t> many_with_a_large_size(100, 1000);
    many_with_a_large_size[37] = (std::uint64_t{1} << 32) + 1;
    const std::vector<records_case> cases = {
        {"two datasets, many passes", {5, 17}, 1000, 1000, draw_order::none},
        {"sizes of 1 and 2 beside others", {1, 2, 1, 65, 1000}, 300, 777, draw_order::none},
        {"datasets sharing slots", std::vector<std::uint64_t>(3000, 7), 4, 2049, draw_order::none},
        {"one record", {4294967297}, 1, 1, draw_order::none},
        {"no records", {3}, 0, 0, draw_order::none},
        {"one dataset in order", {1000000007}, 10000, 10000, draw_order::in_order},
        {"one dataset in order over passes", {1025}, 9000, 9000, draw_order::in_order},
        {"a few datasets in order",
         {3, 1, 1025, 65537, 4294967297},
         20000,
         20000,
         draw_order::in_order},
        {"many datasets in order", std::vector<std::uint64_t>(3000, 1000), 9000, 9000,
         draw_order::in_order},
        // Beyond what the buffers serve: by count with AVX-512 (40,000 datasets, which they serve
        // with AVX2), by count with every kernel (300,000), and by size.
        {"more datasets than buffered, sharing slots", std::vector<std::uint64_t>(40000, 7), 4,
         2049, draw_order::none},
        {"more datasets than buffered, in order", std::vector<std::uint64_t>(40000, 100), 50000,
         50000, draw_order::in_order},
        {"more datasets than buffered with AVX2, in order", std::vector<std::uint64_t>(300000, 100),
         50000, 50000, draw_order::in_order},
        {"a size above 2^32 among many", many_with_a_large_size, 20000, 20000,
         draw_order::in_order},
    };
    for (const records_case& c : cases) {
        const std::vector<BlendedIndexEntry> records = records_of(c);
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

// The refills against one value at a time: jobs of one value to the most a job holds, from a
// pass's start and ending at its last value, of sizes from 2 (the smallest domain) to 2^32 (the
// largest the buffers serve), long and short ones mixed so that a register's lanes hold the last
// walks of one job beside the first of the next; in one call of many jobs and in calls of one.
TEST(seeded_refills, give_the_values_of_each_job) {
    const std::vector<std::uint64_t> sizes = {2,
                                              3,
                                              5,
                                              17,
                                              63,
                                              64,
                                              65,
                                              1000,
                                              1025,
                                              4097,
                                              65537,
                                              1000003,
                                              1u << 31,
                                              (std::uint64_t{1} << 32) - 1,
                                              std::uint64_t{1} << 32};
    const std::vector<std::uint32_t> counts = {1, 2, 7, 8, 9, 33, 63, refill_job_values};
    std::vector<key_row> keys(sizes.size());
    struct wanted final {
        std::uint64_t dataset, size, first;
        std::uint32_t count;
    };
    std::vector<wanted> wanteds;
    for (std::uint64_t d = 0; d < sizes.size(); ++d) {
        keys[d].keys = round_keys_of(11, d, 5);
        for (std::uint64_t& key : keys[d].keys) key += chain_increment;
        for (const std::uint32_t count : counts) {
            if (count > sizes[d]) continue;
            wanteds.push_back({d, sizes[d], 0, count});
            wanteds.push_back({d, sizes[d], sizes[d] - count, count});
        }
    }
    for (const kernel_choice kernel : testing::kernels_here()) {
        for (const bool one_at_a_time : {false, true}) {
            std::vector<std::vector<std::uint32_t>> outs(wanteds.size());
            std::vector<refill_job> jobs;
            for (std::size_t i = 0; i < wanteds.size(); ++i) {
                const wanted& w = wanteds[i];
                outs[i].assign(w.count, 0xdeadbeef);
                jobs.push_back({keys[w.dataset].keys.data(), outs[i].data(), w.first, w.size,
                                w.count,
                                static_cast<std::uint32_t>(feistel_halves_of(w.size).bits)});
            }
            if (one_at_a_time) {
                for (const refill_job& job : jobs) run_refills(&job, 1, kernel);
            } else {
                run_refills(jobs.data(), jobs.size(), kernel);
            }
            for (std::size_t i = 0; i < wanteds.size(); ++i) {
                const wanted& w = wanteds[i];
                const sample_permutation pi(11, w.dataset, 5, w.size);
                for (std::uint32_t j = 0; j < w.count; ++j) {
                    ASSERT_EQ(outs[i][j], pi(w.first + j))
                        << "size " << w.size << " first " << w.first << " count " << w.count
                        << " value " << j << " kernel " << kernel_name(kernel);
                }
            }
        }
    }
}

// The buffers against seeded_sample: draws in the order a cursor gives them, over many passes of
// small sizes (refills that end at a pass's end, and sizes of 1 that never refill), with datasets
// drawn rarely beside often (refills that stay short), starting a few draws before the end of a
// pass of 2^32 (the largest size served); draws in no order, before and after the buffer's (each a
// refill of its own); and records handed over in pieces that end inside windows and refills.
TEST(seeded_buffers, give_the_seeded_sample_of_every_record) {
    std::vector<std::uint64_t> small;
    for (std::uint64_t d = 0; d < 300; ++d) small.push_back(d % 50 + 1);
    std::vector<std::uint64_t> largest(64, std::uint64_t{1} << 32);
    largest[1] = (std::uint64_t{1} << 32) - 1;
    const std::vector<records_case> cases = {
        {"in order over passes", small, 100000, 100000, draw_order::in_order},
        {"in order, few records expected", small, 1, 20000, draw_order::in_order},
        {"drawn rarely and often", std::vector<std::uint64_t>(500, 1000003), 60000, 60000,
         draw_order::rarely_drawn},
        {"across the end of passes of 2^32", largest, 3000, 3000, draw_order::pass_end},
        {"in no order", small, 30000, 30000, draw_order::none},
    };
    for (const records_case& c : cases) {
        const std::vector<BlendedIndexEntry> records = records_of(c);
        for (const kernel_choice kernel : testing::kernels_here()) {
            ASSERT_TRUE(seeded_buffers::serve(c.sizes, kernel)) << c.name;
            std::vector<BlendedIndexEntry> rewritten = records;
            seeded_buffers buffers(5, c.sizes, c.expected_records, kernel);
            for (std::size_t done = 0, piece = 1; done < rewritten.size();
                 piece = piece * 7 % 5003) {
                const std::size_t now = std::min(piece, rewritten.size() - done);
                buffers.rewrite(rewritten.data() + done, now);
                done += now;
            }
            for (std::size_t i = 0; i < records.size(); ++i) {
                const BlendedIndexEntry& record = records[i];
                ASSERT_EQ(rewritten[i].sample_index,
                          seeded_sample(5, record.dataset_index, c.sizes[record.dataset_index],
                                        record.sample_index))
                    << c.name << ", record " << i << ", kernel " << kernel_name(kernel);
            }
        }
    }
}

}  // namespace
}  // namespace blendindex
