#include "order/seek.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "order/key_counts.h"
#include "order/record_cursor.h"
#include "order/sample_permutation.h"
#include "order/selection.h"
#include "support/kernels_here.h"
#include "support/note_kernels.h"
#include "support/reference_selection.h"

namespace blendindex {
namespace {

using testing::records;
using testing::reference_first_records;

constexpr double never_drawn = std::numeric_limits<double>::infinity();
constexpr std::uint64_t two_to_52 = std::uint64_t{1} << 52;

std::uint64_t total_of(const std::vector<std::uint64_t>& sizes) {
    std::uint64_t total = 0;
    for (const std::uint64_t size : sizes) total += size;
    return total;
}

// Each dataset's count among the first records of an order.
std::vector<std::uint64_t> counts_in(const records& order, std::size_t datasets,
                                     std::uint64_t first) {
    std::vector<std::uint64_t> counts(datasets, 0);
    for (std::uint64_t i = 0; i < first; ++i) ++counts[order[i].first];
    return counts;
}

records as_records(const std::vector<BlendedIndexEntry>& entries) {
    records out;
    for (const BlendedIndexEntry& e : entries) out.emplace_back(e.dataset_index, e.sample_index);
    return out;
}

// The records [position, stop) of a cursor, fetched in pieces of piece records.
records cursor_slice(const std::vector<std::uint64_t>& sizes, std::uint64_t position,
                     std::uint64_t stop, std::size_t piece = 1000) {
    record_cursor::opened opened = record_cursor::open(sizes, position, stop);
    EXPECT_FALSE(opened.error);
    std::vector<BlendedIndexEntry> all;
    std::vector<BlendedIndexEntry> buffer(piece);
    for (;;) {
        const record_cursor::filled filled = opened.cursor->fill(buffer.data(), buffer.size());
        EXPECT_FALSE(filled.error);
        if (filled.written == 0) break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + filled.written);
    }
    EXPECT_EQ(opened.cursor->position(), stop);
    return as_records(all);
}

// Small blends that the reference draws whole: every position's counts, and slices of the cursor,
// against the reference's order. The cases hold ties among equal sizes and multiples, empty
// datasets (also first and last), a single dataset, and enough datasets for the calendar.
TEST(counts_before, every_position_of_small_blends_matches_the_scan) {
    const std::vector<std::vector<std::uint64_t>> cases{{3, 1},
                                                        {2, 4},
                                                        {5},
                                                        {0, 1},
                                                        {1, 0},
                                                        {2, 0, 1},
                                                        {7, 7, 7},
                                                        {1, 2, 4, 8, 16, 32},
                                                        {0, 0, 3, 0},
                                                        {1, 1, 1, 1, 2},
                                                        {10, 0, 10, 0, 10, 5, 5, 20},
                                                        {1000},
                                                        {97, 89, 83, 79, 73, 71, 67, 61, 59, 53},
                                                        {300, 600, 900, 1200, 1, 2, 3}};
    for (const std::vector<std::uint64_t>& sizes : cases) {
        const std::uint64_t total = total_of(sizes);
        const records order = reference_first_records(sizes, never_drawn, total);
        for (std::uint64_t p = 0; p <= total; ++p) {
            ASSERT_EQ(counts_before(sizes, p), counts_in(order, sizes.size(), p))
                << "position " << p << " of " << ::testing::PrintToString(sizes);
        }
        const std::uint64_t a = total / 3;
        EXPECT_EQ(cursor_slice(sizes, a, total, 7), records(order.begin() + a, order.end()));
    }
}

// Random sizes, from equal ones to spreads of three decades, with random slices, against the
// reference; every strategy continues from the counts, and the calendar also with small buckets,
// so that a seek lands inside a bucket and skips many empty ones.
TEST(record_cursor, random_slices_match_the_scan) {
    std::mt19937_64 random(20261220);
    for (int round = 0; round < 60; ++round) {
        const std::size_t datasets = 1 + random() % 40;
        std::vector<std::uint64_t> sizes(datasets);
        const std::uint64_t common = random() % 400;
        for (std::uint64_t& size : sizes) {
            switch (random() % 4) {
                case 0:
                    size = common;
                    break;  // ties
                case 1:
                    size = random() % 3;
                    break;  // zeros and ones
                case 2:
                    size = common * (1 + random() % 3);
                    break;  // multiples
                default:
                    size = random() % 2000;
                    break;
            }
        }
        const std::uint64_t total = total_of(sizes);
        const records order = reference_first_records(sizes, never_drawn, total);
        std::uint64_t a = total == 0 ? 0 : random() % (total + 1);
        std::uint64_t b = total == 0 ? 0 : random() % (total + 1);
        if (a > b) std::swap(a, b);
        if (round % 5 == 0) b = total;
        const records expected(order.begin() + a, order.begin() + b);
        ASSERT_EQ(cursor_slice(sizes, a, b, 1 + random() % 600), expected)
            << ::testing::PrintToString(sizes) << " [" << a << ", " << b << ")";

        const std::vector<std::uint64_t> counts = counts_before(sizes, a);
        ASSERT_EQ(counts, counts_in(order, datasets, a));
        const auto rest = [&](auto&& selection) {
            records drawn;
            for (std::uint64_t i = a; i < b; ++i) {
                const BlendedIndexEntry e = selection.draw();
                drawn.emplace_back(e.dataset_index, e.sample_index);
            }
            return drawn;
        };
        EXPECT_EQ(rest(plain_scan_selection(sizes, counts)), expected);
        if (datasets > 0) {
            EXPECT_EQ(rest(tournament_selection(sizes, counts)), expected);
        }
        EXPECT_EQ(rest(calendar_selection(sizes, counts)), expected);
        EXPECT_EQ(rest(calendar_selection(sizes, counts, 1 + random() % 50)), expected);
    }
}

// Records from a position on carry each dataset's count at that point as their sample index, and
// seeking after them gives the counts they end at: seek and stream agree at positions far beyond
// what the reference can draw to.
void expect_seek_agrees_with_stream(const std::vector<std::uint64_t>& sizes, std::uint64_t position,
                                    std::size_t records_after) {
    std::vector<std::uint64_t> counts = counts_before(sizes, position);
    record_cursor::opened opened = record_cursor::open(sizes, position);
    ASSERT_FALSE(opened.error);
    std::vector<BlendedIndexEntry> out(records_after);
    const record_cursor::filled filled = opened.cursor->fill(out.data(), out.size());
    ASSERT_FALSE(filled.error);
    for (std::size_t i = 0; i < filled.written; ++i) {
        ASSERT_EQ(out[i].sample_index, counts[out[i].dataset_index]++) << "record " << position + i;
    }
    EXPECT_EQ(counts, counts_before(sizes, position + filled.written)) << "at " << position;
}

TEST(record_cursor, seek_and_stream_agree_far_into_large_blends) {
    // Sizes at and just below 2^52, where fractions are finest; equal huge sizes, which tie at
    // every fraction they share; and a spread up to 10^15 records in all.
    const std::vector<std::vector<std::uint64_t>> cases{
        {two_to_52, two_to_52 - 1, two_to_52 - 3, 3},
        {two_to_52, two_to_52, two_to_52, two_to_52, two_to_52, two_to_52, two_to_52},
        {1'000'000'000'000'00, 3'000'000'000'000, 77, 1, 123'456'789'012, 5, 999'999'999'999'999},
        {1},
    };
    for (const std::vector<std::uint64_t>& sizes : cases) {
        const std::uint64_t total = total_of(sizes);
        for (const std::uint64_t p : {std::uint64_t{0}, std::uint64_t{1}, total / 3, total / 2,
                                      total - total / 7, total - 2000, total - 1, total}) {
            if (p > total) continue;
            expect_seek_agrees_with_stream(sizes, p, 3000);
        }
    }
    // The first records of the sizes near 2^52 against the reference itself.
    const std::vector<std::uint64_t> near{two_to_52, two_to_52 - 1, two_to_52 - 3, 3};
    const records order = reference_first_records(near, never_drawn, 5000);
    EXPECT_EQ(cursor_slice(near, 1234, 5000), records(order.begin() + 1234, order.end()));
}

// Above 2^52 the cursor continues through the tree from the seek's counts.
TEST(record_cursor, sizes_above_what_the_calendar_takes_match_the_scan) {
    const std::vector<std::uint64_t> sizes{
        std::uint64_t{1} << 60, (std::uint64_t{1} << 60) + 1, 12, two_to_52 + 1, 0, 1, 2, 3};
    const records order = reference_first_records(sizes, never_drawn, 6000);
    EXPECT_EQ(counts_before(sizes, 4321), counts_in(order, sizes.size(), 4321));
    EXPECT_EQ(cursor_slice(sizes, 4321, 6000, 333), records(order.begin() + 4321, order.end()));
}

// Above 2^52 the seek bisects on the fractions as below it, with fractions that several draws can
// share and draws after the last sample where a fraction rounds to 1.0. Against the tree for the
// first records, and at any position (far into the order, near its end, and where the total is
// 2^64 - 1) against the rule of the scan itself: the record at p is the dataset with the smallest
// (fraction_of(count, size), index), so the counts at p + 1 are those at p with that one raised.
TEST(counts_before, sizes_above_2_to_the_52_match_the_tree_and_the_scan_at_any_position) {
    constexpr std::uint64_t most = ~std::uint64_t{0};
    const std::vector<std::vector<std::uint64_t>> cases = {
        {two_to_52 + 1, 3},
        {1'000'000'000, two_to_52 + 1, two_to_52, 0},
        {(two_to_52 << 1) + 1, (two_to_52 << 1) + 1, two_to_52 << 1},
        {std::uint64_t{1} << 62, (std::uint64_t{1} << 62) + 12345, 7, 0, 1},
        {(std::uint64_t{1} << 63) + 5, std::uint64_t{1} << 62, 3},
        {most - 5, 3, 2},
        // The last draws of the large dataset round to 1.0, where the small one, finished at 1.0
        // and lower, wins the tie and is drawn once more than its size, as in the scan.
        {3, most - 5},
    };
    const auto next_dataset = [](const std::vector<std::uint64_t>& sizes,
                                 const std::vector<std::uint64_t>& counts) {
        std::size_t best = 0;
        double best_fraction = never_drawn;
        for (std::size_t d = 0; d < sizes.size(); ++d) {
            const double f = sizes[d] == 0 ? never_drawn : fraction_of(counts[d], sizes[d]);
            if (f < best_fraction) {
                best = d;
                best_fraction = f;
            }
        }
        return best;
    };
    std::mt19937_64 random(52);
    for (const std::vector<std::uint64_t>& sizes : cases) {
        tournament_selection tree(sizes);
        for (std::uint64_t p = 0; p <= 20'000; ++p) {
            if (p % 997 == 0 || p < 40) {
                const std::span<const std::uint64_t> drawn = tree.number_sampled();
                ASSERT_EQ(counts_before(sizes, p),
                          std::vector<std::uint64_t>(drawn.begin(), drawn.end()))
                    << sizes[0] << " at " << p;
            }
            (void)tree.draw();
        }
        const std::uint64_t total = total_of(sizes);
        std::vector<std::uint64_t> positions = {total / 3, total / 2,    total - 2,
                                                total - 3, total - 1000, std::uint64_t{1} << 51};
        for (int round = 0; round < 20; ++round) positions.push_back(random() % (total - 1));
        for (const std::uint64_t p : positions) {
            std::vector<std::uint64_t> counts = counts_before(sizes, p);
            ASSERT_EQ(total_of(counts), p) << sizes[0] << " at " << p;
            ++counts[next_dataset(sizes, counts)];
            ASSERT_EQ(counts_before(sizes, p + 1), counts) << sizes[0] << " at " << p;
        }
    }
}

// The counts of the pass over many datasets, with every kernel, against keys_below itself: spans
// of every length up to a few vectors (so that each tail is counted), sizes from 0 to 2^52, and
// bounds at random, near 0 and 1, and equal to keys, where the product falls on an integer and
// the lanes take the exact search.
TEST(keys_below_each, every_kernel_counts_as_keys_below) {
    std::mt19937_64 random(888);
    std::vector<std::uint64_t> sizes;
    for (int i = 0; i < 40; ++i) {
        switch (i % 5) {
            case 0:
                sizes.push_back(random() % 4);  // 0 to 3
                break;
            case 1:
                sizes.push_back(2 * (1 + random() % 500));  // even sizes tie at 1/2
                break;
            case 2:
                sizes.push_back(two_to_52 - random() % 3);
                break;
            default:
                sizes.push_back(1 + random() % 100'000);
                break;
        }
    }
    std::vector<double> bounds{0.0,
                               -0.0,
                               1.0,
                               0.5,
                               0.25,
                               1.0 / 3.0,
                               0x1p-60,
                               1.0 - 0x1p-53,
                               std::nextafter(0.5, 0.0),
                               std::nextafter(0.5, 1.0)};
    for (int i = 0; i < 60; ++i) {
        const std::uint64_t size = sizes[random() % sizes.size()];
        bounds.push_back(size == 0 ? 0.75 : fraction_of(random() % size, size));
        bounds.push_back(std::uniform_real_distribution<double>(0.0, 1.0)(random));
    }
    for (const kernel_choice kernel : testing::kernels_here()) {
        for (const double bound : bounds) {
            for (std::size_t length = 0; length <= 19; ++length) {
                const std::size_t from = random() % (sizes.size() - length + 1);
                const std::span<const std::uint64_t> some(sizes.data() + from, length);
                std::vector<std::uint64_t> below(length, 7);
                std::uint64_t expected_sum = 0;
                for (const std::uint64_t size : some) expected_sum += keys_below(bound, size);
                ASSERT_EQ(keys_below_each(some, bound, {}, kernel), expected_sum)
                    << kernel_name(kernel) << " at " << bound;
                ASSERT_EQ(keys_below_each(some, bound, below, kernel), expected_sum);
                for (std::size_t i = 0; i < length; ++i) {
                    ASSERT_EQ(below[i], keys_below(bound, some[i]))
                        << kernel_name(kernel) << ", size " << some[i] << " at " << bound;
                }
            }
        }
    }
    testing::note_kernels_run();
}

// Each dataset's counts at the given positions, ascending, from the calendar drawn from the start
// (which the selection's own tests hold to the scan).
std::vector<std::vector<std::uint64_t>> counts_from_the_start(
    const std::vector<std::uint64_t>& sizes, const std::vector<std::uint64_t>& positions) {
    calendar_selection from_start(sizes);
    std::vector<std::vector<std::uint64_t>> counts;
    std::uint64_t at = 0;
    std::vector<BlendedIndexEntry> drawn;
    for (const std::uint64_t p : positions) {
        drawn.resize(p - at);
        from_start.draw_many(drawn.data(), drawn.size());
        at = p;
        const std::span<const std::uint64_t> now = from_start.number_sampled();
        counts.emplace_back(now.begin(), now.end());
    }
    return counts;
}

// With many datasets, with every kernel: sizes that mostly share their keys (0 to 8), where the
// narrow guesses miss and many datasets stay between the bounds, at halves and quarters and at
// random; and a log spread with many small sizes among large ones, at random positions.
TEST(record_cursor, many_datasets_at_a_few_positions) {
    std::mt19937_64 random(100000);
    std::vector<std::uint64_t> sizes(100'000);
    for (std::uint64_t& size : sizes) size = random() % 4 == 0 ? 0 : 1 + random() % 8;
    const std::uint64_t total = total_of(sizes);
    calendar_selection from_start(sizes);
    std::vector<BlendedIndexEntry> all(total);
    from_start.draw_many(all.data(), all.size());
    const records order = as_records(all);
    for (const std::uint64_t p :
         {std::uint64_t{0}, total / 4, total / 2, total / 2 + 17, total - 1}) {
        const std::uint64_t stop = std::min(total, p + 50'000);
        for (const kernel_choice kernel : testing::kernels_here()) {
            EXPECT_EQ(counts_before(sizes, p, kernel), counts_in(order, sizes.size(), p))
                << kernel_name(kernel) << " at " << p;
        }
        EXPECT_EQ(cursor_slice(sizes, p, stop, 4096),
                  records(order.begin() + p, order.begin() + stop));
    }

    std::vector<std::uint64_t> spread(30'000);
    for (std::size_t d = 0; d < spread.size(); ++d) {
        spread[d] = static_cast<std::uint64_t>(
            std::pow(10.0, 3.0 * static_cast<double>(d) / static_cast<double>(spread.size())) *
            0.7);
    }
    const std::uint64_t spread_total = total_of(spread);
    std::vector<std::uint64_t> positions{spread_total / 2, spread_total / 3, spread_total / 8,
                                         spread_total - 1, 1};
    for (int i = 0; i < 12; ++i) positions.push_back(random() % spread_total);
    std::sort(positions.begin(), positions.end());
    const std::vector<std::vector<std::uint64_t>> expected =
        counts_from_the_start(spread, positions);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        for (const kernel_choice kernel : testing::kernels_here()) {
            ASSERT_EQ(counts_before(spread, positions[i], kernel), expected[i])
                << kernel_name(kernel) << " at " << positions[i];
        }
    }
    testing::note_kernels_run();
}

TEST(record_cursor, errors_are_values) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    struct bad {
        std::vector<std::uint64_t> sizes;
        std::uint64_t position;
        std::optional<std::uint64_t> stop;
        failure_kind kind;
        std::string cause;
    };
    const std::string past_stop = "position is beyond the stop";
    for (const bad& b :
         {bad{{most, 1},
              0,
              std::nullopt,
              failure_kind::too_large,
              "the dataset sizes add up to more than 2^64 - 1"},
          bad{{3, 1}, 0, 5, failure_kind::invalid_argument, "stop is beyond the last record"},
          bad{{3, 1}, 5, std::nullopt, failure_kind::invalid_argument, past_stop},
          bad{{3, 1}, 3, 2, failure_kind::invalid_argument, past_stop}}) {
        const record_cursor::opened opened = record_cursor::open(b.sizes, b.position, b.stop);
        ASSERT_TRUE(opened.error) << b.cause;
        EXPECT_EQ(opened.error->kind, b.kind);
        EXPECT_EQ(opened.error->cause, b.cause);
        EXPECT_EQ(opened.error->message, "");
        EXPECT_EQ(opened.cursor, nullptr);
    }
    // At the stop, a fill writes nothing and is no error; so is an empty blend.
    for (const std::vector<std::uint64_t>& sizes :
         {std::vector<std::uint64_t>{3, 1}, std::vector<std::uint64_t>{}}) {
        record_cursor::opened at_end = record_cursor::open(sizes, total_of(sizes));
        ASSERT_FALSE(at_end.error);
        BlendedIndexEntry out[2];
        const record_cursor::filled filled = at_end.cursor->fill(out, 2);
        EXPECT_EQ(filled.written, 0u);
        EXPECT_FALSE(filled.error);
    }
}

// One cursor moved about by seek hands out what a cursor opened at each position would: forward
// jumps of every size from none to past a bucket, back to earlier positions, to the stop, after
// fills that stop inside a bucket, and with a seed; for each strategy (the ranks, the scan, the
// calendar with one bucket and with many, the tree for sizes above 2^52). A position beyond the
// stop is refused and changes nothing.
TEST(record_cursor, a_seek_gives_what_an_opening_there_gives) {
    std::mt19937_64 random(29);
    std::vector<std::uint64_t> many(3000);
    for (std::uint64_t& size : many) size = random() % 5 == 0 ? 0 : 1 + random() % 300;
    const std::vector<std::vector<std::uint64_t>> cases{
        {3, 1, 4},  // the ranks
        many,       // the calendar, over many buckets
        {7, 7, 7, 7, 7, 7, 14, 0, 1},
        {(std::uint64_t{1} << 60), 5, 0, 9, 2, 3},  // the tree
    };
    for (const std::vector<std::uint64_t>& sizes : cases) {
        const std::uint64_t total = total_of(sizes);
        const std::uint64_t stop = std::min<std::uint64_t>(total, 400'000);
        for (const std::optional<std::uint64_t> seed :
             {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(7)}) {
            record_cursor::opened moved = record_cursor::open(sizes, 0, stop, seed);
            ASSERT_FALSE(moved.error);
            std::vector<std::uint64_t> jumps{0, 1, 2, 17, 1000, 12'345, stop / 2};
            std::uint64_t at = 0;
            for (int step = 0; step < 40; ++step) {
                const std::uint64_t jump = jumps[random() % jumps.size()];
                std::uint64_t to = step % 7 == 6 ? random() % (at + 1)  // back
                                                 : std::min(stop, at + jump);
                if (step == 39) to = stop;
                ASSERT_FALSE(moved.cursor->seek(to)) << to;
                ASSERT_EQ(moved.cursor->position(), to);
                const std::size_t count = std::min<std::uint64_t>(stop - to, 1 + random() % 3000);
                std::vector<BlendedIndexEntry> got(count + 1);
                std::vector<BlendedIndexEntry> expected(count + 1);
                ASSERT_EQ(moved.cursor->fill(got.data(), count).written, count);
                record_cursor::opened fresh = record_cursor::open(sizes, to, stop, seed);
                ASSERT_EQ(fresh.cursor->fill(expected.data(), count).written, count);
                for (std::size_t i = 0; i < count; ++i) {
                    ASSERT_EQ(got[i].dataset_index, expected[i].dataset_index)
                        << sizes.size() << " datasets, record " << i << " after a seek to " << to;
                    ASSERT_EQ(got[i].sample_index, expected[i].sample_index);
                }
                const std::span<const std::uint64_t> drawn = moved.cursor->number_sampled();
                ASSERT_EQ(std::vector<std::uint64_t>(drawn.begin(), drawn.end()),
                          counts_before(sizes, to + count));
                at = to + count;
            }
            const std::optional<failure> refused = moved.cursor->seek(stop + 1);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->kind, failure_kind::invalid_argument);
            EXPECT_EQ(moved.cursor->position(), stop);
        }
    }
}

// A seed replaces each sample index by the seeded sample it stands for, and changes nothing else.
TEST(record_cursor, a_seed_permutes_the_samples_of_each_dataset) {
    const std::vector<std::uint64_t> sizes{50, 0, 120, 7, 7, 300, 1};
    const std::uint64_t total = total_of(sizes);
    const records plain = cursor_slice(sizes, 0, total);
    record_cursor::opened seeded = record_cursor::open(sizes, 40, std::nullopt, 42);
    ASSERT_FALSE(seeded.error);
    std::vector<BlendedIndexEntry> out(total);
    ASSERT_EQ(seeded.cursor->fill(out.data(), out.size()).written, total - 40);
    const std::vector<std::uint64_t> before = counts_before(sizes, 40);
    std::vector<std::vector<bool>> seen(sizes.size());
    for (std::size_t d = 0; d < sizes.size(); ++d) seen[d].assign(sizes[d], false);
    for (std::uint64_t i = 0; i < total - 40; ++i) {
        const auto [dataset, sample] = plain[40 + i];
        ASSERT_EQ(out[i].dataset_index, dataset);
        EXPECT_EQ(out[i].sample_index, seeded_sample(42, dataset, sizes[dataset], sample));
        seen[dataset][out[i].sample_index] = true;
    }
    // Each dataset's samples left after 40 show up once each: distinct samples, as many as
    // were left.
    for (std::size_t d = 0; d < sizes.size(); ++d) {
        EXPECT_EQ(static_cast<std::uint64_t>(std::count(seen[d].begin(), seen[d].end(), true)),
                  sizes[d] - before[d]);
    }
}

}  // namespace
}  // namespace blendindex
