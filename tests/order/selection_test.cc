#include "order/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "order/seek.h"
#include "support/kernels_here.h"
#include "support/note_kernels.h"
#include "support/reference_selection.h"
#include "support/selection_probe.h"

namespace blendindex {
namespace {

using testing::every_dataset_drawn_to_its_size;
using testing::records;
using testing::reference_first_records;
using testing::reference_records;

template <typename Selection>
records first_draws(Selection& selection, std::uint64_t draws) {
    records drawn;
    for (std::uint64_t i = 0; i < draws; ++i) {
        const BlendedIndexEntry entry = selection.draw();
        drawn.emplace_back(entry.dataset_index, entry.sample_index);
    }
    return drawn;
}

template <typename Selection = proportional_selection>
records draw_all(const std::vector<std::uint64_t>& sizes) {
    Selection selection(sizes);
    return first_draws(selection, checked_total_count(sizes).value());
}

// A calendar that runs its portable kernel wherever the processor would take a wider one.
class portable_calendar final {
  public:
    explicit portable_calendar(const std::vector<std::uint64_t>& sizes,
                               std::uint64_t keys_per_bucket = 16384)
        : selection_(sizes, {}, keys_per_bucket, kernel_choice::portable) {}
    BlendedIndexEntry draw() { return selection_.draw(); }
    std::span<const std::uint64_t> number_sampled() const { return selection_.number_sampled(); }

  private:
    calendar_selection selection_;
};

// Each strategy on its own, and the choice between them by the number of datasets.
template <typename Selection>
class selection_strategy : public ::testing::Test {};
using strategies = ::testing::Types<plain_scan_selection, tournament_selection, calendar_selection,
                                    portable_calendar, proportional_selection>;
TYPED_TEST_SUITE(selection_strategy, strategies);

TYPED_TEST(selection_strategy, worked_examples) {
    struct example {
        std::vector<std::uint64_t> sizes;
        records expected;
    };
    for (const example& e : {
             example{{3, 1}, {{0, 0}, {1, 0}, {0, 1}, {0, 2}}},
             example{{2, 2}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
             example{{1, 2}, {{0, 0}, {1, 0}, {1, 1}}},
             // The fourth draw meets a tie at 0.5 and takes the lower index.
             example{{2, 4}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 2}, {1, 3}}},
             example{{5}, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}},
             example{{}, {}},
             example{{0, 0}, {}},
             // Empty datasets are never drawn.
             example{{0, 1}, {{1, 0}}},
             example{{1, 0}, {{0, 0}}},
             example{{2, 0, 1}, {{0, 0}, {2, 0}, {0, 1}}},
             // Five datasets: the tree has padding leaves, which must never win.
             example{{1, 1, 1, 1, 2}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {4, 1}}},
             example{{0, 0, 0, 0, 1}, {{4, 0}}},
         }) {
        EXPECT_EQ(draw_all<TypeParam>(e.sizes), e.expected)
            << "sizes of " << e.sizes.size() << " datasets";
    }
}

std::vector<std::uint64_t> random_sizes(std::mt19937_64& random, bool with_empty) {
    const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 40)(random);
    // Small ranges give many ties; the occasional large size spreads the fractions out.
    const std::uint64_t largest = std::uniform_int_distribution<int>(0, 3)(random) == 0 ? 500 : 6;
    std::uniform_int_distribution<std::uint64_t> size(with_empty ? 0 : 1, largest);
    std::vector<std::uint64_t> sizes(count);
    for (auto& s : sizes) s = size(random);
    return sizes;
}

TYPED_TEST(selection_strategy, matches_a_plain_scan_on_random_sizes) {
    std::mt19937_64 random(20261220);
    for (int round = 0; round < 400; ++round) {
        const std::vector<std::uint64_t> sizes = random_sizes(random, true);
        const records drawn = draw_all<TypeParam>(sizes);
        ASSERT_EQ(drawn, reference_records(sizes, std::numeric_limits<double>::infinity()));
        ASSERT_TRUE(every_dataset_drawn_to_its_size(sizes, drawn));
    }
}

// Equal sizes tie every dataset after every round; counts around powers of two give trees that
// are full, or that have a single real leaf in their last half.
TYPED_TEST(selection_strategy, matches_a_plain_scan_on_equal_sizes) {
    for (const std::size_t count : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 63, 64, 65, 1000}) {
        for (const std::uint64_t size : {1, 2, 3, 7}) {
            const std::vector<std::uint64_t> sizes(count, size);
            ASSERT_EQ(draw_all<TypeParam>(sizes),
                      reference_records(sizes, std::numeric_limits<double>::infinity()))
                << count << " datasets of " << size;
        }
    }
}

// Many datasets, few samples: the plain scan costs datasets x samples, so the samples stay few.
// Mostly empty datasets, ones and small sizes, with a large one to spread the fractions.
TYPED_TEST(selection_strategy, matches_a_plain_scan_over_many_datasets) {
    std::mt19937_64 random(7);
    for (const std::size_t count : {1023, 1024, 1025, 3000, 65537, 100000}) {
        std::vector<std::uint64_t> sizes(count, 0);
        const std::size_t filled = std::min<std::size_t>(count, 300'000 / count + 200);
        std::uniform_int_distribution<std::size_t> dataset(0, count - 1);
        std::uniform_int_distribution<std::uint64_t> size(1, 3);
        for (std::size_t i = 0; i < filled; ++i) sizes[dataset(random)] = size(random);
        sizes[dataset(random)] = 500;
        sizes.back() = 1;  // the last leaf before the padding
        const records drawn = draw_all<TypeParam>(sizes);
        ASSERT_EQ(drawn, reference_records(sizes, std::numeric_limits<double>::infinity()))
            << count << " datasets";
    }
}

constexpr double never = std::numeric_limits<double>::infinity();

// Buckets of a few keys put many keys on a bucket's bound or right beside it, and spread a
// dataset's keys over many buckets; one bucket for everything sorts fractions from 0 to nearly 1
// at once, over every digit of their bits.
TEST(calendar_selection, matches_a_plain_scan_whatever_the_bucket_size) {
    std::mt19937_64 random(5);
    for (const std::uint64_t keys_per_bucket : {0, 1, 2, 3, 31, 33, 1000, 1'000'000}) {
        for (int round = 0; round < 60; ++round) {
            const std::vector<std::uint64_t> sizes = random_sizes(random, true);
            const std::uint64_t total = checked_total_count(sizes).value();
            for (const kernel_choice kernel : testing::kernels_here()) {
                calendar_selection selection(sizes, {}, keys_per_bucket, kernel);
                ASSERT_EQ(first_draws(selection, total), reference_records(sizes, never))
                    << kernel_name(kernel) << " kernel, " << keys_per_bucket << " keys per bucket, "
                    << sizes.size() << " datasets";
                ASSERT_TRUE(
                    std::equal(sizes.begin(), sizes.end(), selection.number_sampled().begin()));
            }
        }
    }
    testing::note_kernels_run();
}

// Sizes that divide each other and the bucket count put ties between datasets exactly on the
// bounds of the buckets (here 4 buckets of 4096 keys: bounds 0.25, 0.5, 0.75), and products of a
// key and the bucket count that are whole numbers, where a bucket cannot be told without dividing.
TEST(calendar_selection, ties_on_the_bounds_of_the_buckets) {
    for (const std::vector<std::uint64_t>& sizes : {
             std::vector<std::uint64_t>{4096, 8192, 4096},
             std::vector<std::uint64_t>{4, 8192, 8, 8188},
             std::vector<std::uint64_t>{1, 16383},
             std::vector<std::uint64_t>{12, 4096, 3, 4096, 6, 4096, 1, 1},
         }) {
        calendar_selection selection(sizes, 4096);
        const std::uint64_t total = checked_total_count(sizes).value();
        ASSERT_EQ(first_draws(selection, total), reference_records(sizes, never));
    }
}

// The ways a bucket is sorted, each against the plain scan: buckets of up to 2^18 keys scattered
// once, larger ones scattered in two passes, and the comparison sort that takes over when many
// tied keys share their sub-buckets with other keys. Sizes 1000 and 1001 give fractions k / 1000
// and k / 1001 so close that they share a sub-bucket, each value tied across 50 datasets; equal
// sizes and multiples give ties that fill sub-buckets of their own.
TEST(calendar_selection, every_way_of_sorting_a_bucket) {
    struct setting {
        std::uint64_t keys_per_bucket;
        std::vector<std::uint64_t> sizes;
    };
    std::mt19937_64 random(11);
    std::vector<std::uint64_t> spread(30);
    for (auto& size : spread) size = std::uniform_int_distribution<std::uint64_t>(1, 20000)(random);
    std::vector<std::uint64_t> wide_spread(30);
    for (auto& size : wide_spread)
        size = std::uniform_int_distribution<std::uint64_t>(1, 60000)(random);
    std::vector<std::uint64_t> close(100);
    for (std::size_t d = 0; d < close.size(); ++d) close[d] = 1000 + d % 2;
    std::vector<std::uint64_t> multiples(60);
    for (std::size_t d = 0; d < multiples.size(); ++d) multiples[d] = 300 * (1 + d % 4);
    for (const setting& s : {
             setting{20'000, spread},
             setting{40'000, spread},
             setting{300'000, wide_spread},
             setting{100, close},
             setting{1'000, std::vector<std::uint64_t>(400, 250)},
             setting{997, multiples},
         }) {
        const std::uint64_t total = checked_total_count(s.sizes).value();
        for (const kernel_choice kernel : testing::kernels_here()) {
            calendar_selection selection(s.sizes, {}, s.keys_per_bucket, kernel);
            ASSERT_EQ(first_draws(selection, total), reference_records(s.sizes, never))
                << kernel_name(kernel) << " kernel, " << s.keys_per_bucket << " keys per bucket, "
                << s.sizes.size() << " datasets";
        }
    }
    testing::note_kernels_run();
}

// The first bucket holds the key 0.0 of every dataset that starts there, moved to the front as
// collected, and the other keys, sorted: from the start and from positions inside the bucket
// (where some datasets have drawn their key 0.0 and others not), with datasets that have only
// that key there, others that have many, and empty ones, and where only keys 0.0 are there.
TEST(calendar_selection, the_first_bucket_from_the_start_and_from_inside_it) {
    std::vector<std::uint64_t> mixed;
    for (int round = 0; round < 20; ++round) {
        for (const std::uint64_t size : {1, 5000, 0, 3, 40'000, 2, 7, 12'000}) {
            mixed.push_back(size + static_cast<std::uint64_t>(round));
        }
    }
    const std::vector<std::uint64_t> small(3000, 4);  // 4 buckets: only keys 0.0 in the first
    const std::vector<std::uint64_t>* const cases[] = {&mixed, &small};
    for (const std::vector<std::uint64_t>* sizes : cases) {
        const std::uint64_t total = checked_total_count(*sizes).value();
        for (const std::uint64_t start : {0, 1, 7, 160, 161, 1000, 20'000}) {
            if (start >= total) continue;
            const std::vector<std::uint64_t> counts = counts_before(*sizes, start);
            tournament_selection tree(*sizes, counts);
            const records expected =
                first_draws(tree, std::min<std::uint64_t>(total - start, 30'000));
            for (const kernel_choice kernel : testing::kernels_here()) {
                calendar_selection selection(*sizes, counts, total / 4, kernel);
                ASSERT_EQ(first_draws(selection, expected.size()), expected)
                    << sizes->size() << " datasets from " << start << ", " << kernel_name(kernel)
                    << " kernel";
            }
        }
    }
    testing::note_kernels_run();
}

// The counters between two draws of one bucket leave out the records made but not yet drawn; the
// records handed out in pieces are those of single draws.
TEST(calendar_selection, counters_and_pieces_in_the_middle_of_a_bucket) {
    const std::vector<std::uint64_t> sizes{700, 0, 1300, 5, 2000};
    const records expected = reference_records(sizes, never);
    calendar_selection selection(sizes, 600);
    std::vector<std::uint64_t> counted(sizes.size(), 0);
    std::size_t at = 0;
    for (std::size_t piece = 1; at < expected.size(); piece = piece * 3 % 1000 + 1) {
        const std::size_t taken = std::min(piece, expected.size() - at);
        std::vector<BlendedIndexEntry> drawn(taken);
        selection.draw_many(drawn.data(), taken);
        for (const BlendedIndexEntry& entry : drawn) {
            ASSERT_EQ(std::pair(entry.dataset_index, entry.sample_index), expected[at++]);
            ++counted[entry.dataset_index];
        }
        ASSERT_TRUE(std::equal(counted.begin(), counted.end(), selection.number_sampled().begin()))
            << "after " << at << " draws";
    }
}

// Close sizes give fractions that differ only in their last bits; one huge dataset among many
// tiny ones finishes the tiny ones in the first bucket and leaves a single dataset to walk.
TEST(calendar_selection, close_and_skewed_sizes) {
    std::vector<std::uint64_t> close(40);
    for (std::size_t d = 0; d < close.size(); ++d) close[d] = 1'000'003 + 7 * d;
    calendar_selection close_selection(close);
    EXPECT_EQ(first_draws(close_selection, 200'000),
              reference_first_records(close, never, 200'000));

    std::vector<std::uint64_t> skewed(3000, 1);
    skewed[1234] = 60'000;
    skewed[7] = 2;
    EXPECT_EQ(draw_all<calendar_selection>(skewed), reference_records(skewed, never));
}

// Up to the largest accepted size the keys stay below 1.0 and distinct; beyond it the choice
// falls back to the tree, which must give the same first draws.
TEST(calendar_selection, sizes_near_the_largest_accepted) {
    constexpr std::uint64_t largest = calendar_selection::largest_size;
    const std::vector<std::uint64_t> near_largest{largest, largest - 1, 3, largest / 2 + 1,
                                                  largest};
    ASSERT_TRUE(calendar_selection::accepts(near_largest));
    calendar_selection selection(near_largest);
    EXPECT_EQ(first_draws(selection, 20'000), reference_first_records(near_largest, never, 20'000));

    std::vector<std::uint64_t> beyond(5000, 2);
    beyond[10] = largest + 1;
    ASSERT_FALSE(calendar_selection::accepts(beyond));
    proportional_selection chosen(beyond);
    EXPECT_EQ(first_draws(chosen, 20'000), reference_first_records(beyond, never, 20'000));
}

// Past 65,536 datasets the buckets are chosen by the sizes: smaller, so that all but a few
// datasets have at most one key in a bucket, where that leaves them large enough (small sizes,
// with outliers fewer than the few), and as before where it does not (too many larger sizes). The
// records match the tree's either way, from the start and from inside the blend.
TEST(calendar_selection, buckets_chosen_by_the_sizes_of_many_datasets) {
    std::vector<std::uint64_t> small(100'000, 1);
    for (std::size_t d = 0; d < small.size(); d += 10) small[d] = 7;
    for (std::size_t d = 0; d < small.size(); d += 1500) small[d] = 400 + d % 7;
    std::vector<std::uint64_t> large = small;
    for (std::size_t d = 0; d < large.size(); d += 10) large[d] = 200 + d % 11;
    for (const std::vector<std::uint64_t>* sizes : {&small, &large}) {
        const std::uint64_t total = checked_total_count(*sizes).value();
        for (const std::uint64_t start : {std::uint64_t{0}, total / 2}) {
            const std::vector<std::uint64_t> counts = counts_before(*sizes, start);
            tournament_selection tree(*sizes, counts);
            calendar_selection selection(*sizes, counts);
            const std::uint64_t draws = std::min<std::uint64_t>(total - start, 700'000);
            ASSERT_EQ(first_draws(selection, draws), first_draws(tree, draws))
                << sizes->size() << " datasets from " << start;
        }
    }
}

// A key holds its dataset's number and k in one word, so with more than 4,096 datasets the
// largest accepted size shrinks by half per bit of the numbers: 5,000 datasets leave 51 bits for k.
// Near the end of the largest dataset k needs all of them, and the records there match the tree's.
TEST(calendar_selection, sizes_that_fill_the_bits_left_by_the_dataset_numbers) {
    constexpr std::uint64_t largest = std::uint64_t{1} << 51;
    std::vector<std::uint64_t> sizes(5000, 3);
    sizes[4999] = largest;
    ASSERT_TRUE(calendar_selection::accepts(sizes));
    const std::uint64_t total = checked_total_count(sizes).value();
    const std::vector<std::uint64_t> counts = counts_before(sizes, total - 20'000);
    ASSERT_GT(counts[4999], largest / 2);
    calendar_selection calendar(sizes, counts);
    tournament_selection tree(sizes, counts);
    EXPECT_EQ(first_draws(calendar, 20'000), first_draws(tree, 20'000));

    sizes[4999] = largest + 1;
    EXPECT_FALSE(calendar_selection::accepts(sizes));
}

// The buckets of the keys of records start to start + records - 1 that hold more keys than the
// calendar's most_keys_in_bucket allows for the datasets in them. The keys of each bucket are
// counted from the sizes, the first bucket's only from start on (as the calendar collects them),
// and the last one's only up to the last record, which can only count fewer.
std::size_t buckets_past_their_room(const calendar_selection& selection,
                                    const std::vector<std::uint64_t>& sizes, std::uint64_t start,
                                    std::uint64_t records) {
    const std::uint64_t buckets = selection_probe::bucket_count(selection);
    const auto floor_of = [&](std::uint64_t bucket) {
        return bucket == 0 ? 0.0 : fraction_of(bucket, buckets);
    };
    struct bucket_keys final {
        std::uint64_t keys = 0;
        std::set<std::size_t> datasets;
    };
    std::map<std::uint64_t, bucket_keys> held;
    const std::uint64_t stop = std::min(start + records, checked_total_count(sizes).value());
    const std::vector<std::uint64_t> first = counts_before(sizes, start);
    const std::vector<std::uint64_t> last = counts_before(sizes, stop);
    for (std::size_t d = 0; d < sizes.size(); ++d) {
        for (std::uint64_t k = first[d]; k < last[d]; ++k) {
            const double f = fraction_of(k, sizes[d]);
            std::uint64_t bucket = std::min(static_cast<std::uint64_t>(f * buckets), buckets - 1);
            while (bucket + 1 < buckets && f >= floor_of(bucket + 1)) ++bucket;
            while (bucket > 0 && f < floor_of(bucket)) --bucket;
            ++held[bucket].keys;
            held[bucket].datasets.insert(d);
        }
    }
    std::size_t past = 0;
    for (const auto& [bucket, keys] : held) {
        past += keys.keys > selection_probe::most_keys_in_bucket(selection, floor_of(bucket),
                                                                 floor_of(bucket + 1),
                                                                 keys.datasets.size());
    }
    return past;
}

// A bucket's room for keys is made once, before its datasets are visited, from a bound on the
// keys they can have there; no bucket may hold more. The bound is tightest where a bucket is
// narrow next to the sizes (keys on both of its ends, and the rounding of every fraction
// counting), and where every dataset has a key in it (the first bucket, or many tiny datasets).
TEST(calendar_selection, no_bucket_holds_more_keys_than_its_room) {
    constexpr std::uint64_t largest = calendar_selection::largest_size;
    const std::vector<std::uint64_t> near_largest{largest, largest - 1, 3, largest / 2 + 1,
                                                  largest};
    std::vector<std::uint64_t> tiny_and_one_large(3000, 1);
    tiny_and_one_large[17] = 100'000;
    std::mt19937_64 random(23);
    struct room_case final {
        std::vector<std::uint64_t> sizes;
        std::uint64_t keys_per_bucket;
        std::uint64_t start;  // records drawn before
    };
    std::vector<room_case> cases = {
        {near_largest, 1, 0},
        {near_largest, 7, largest / 3},
        {tiny_and_one_large, 1, 0},
        {tiny_and_one_large, 2000, 0},
        {std::vector<std::uint64_t>(500, 999), 3, 0},
    };
    for (int round = 0; round < 20; ++round) {
        const std::vector<std::uint64_t> sizes = random_sizes(random, true);
        cases.push_back({sizes, static_cast<std::uint64_t>(1 + round % 5 * 7), 0});
        cases.push_back({sizes, 1, checked_total_count(sizes).value() / 2});
    }
    for (const room_case& c : cases) {
        calendar_selection selection(c.sizes, counts_before(c.sizes, c.start), c.keys_per_bucket);
        EXPECT_EQ(buckets_past_their_room(selection, c.sizes, c.start, 50'000), 0u)
            << c.sizes.size() << " datasets, " << c.keys_per_bucket << " keys per bucket, from "
            << c.start;
    }
}

// Either kind of visit, with either kernel, gives the records of the tree, from the start and from
// the middle of the stream: sizes on both sides of the bucket count and of twice the bucket count
// (here 1,000 buckets), where a dataset goes from one key a bucket to one or two and to more; many
// datasets of sizes spread like those of a real blend, the case the visits of two keys are made
// for; and equal sizes, which only ever take one key a bucket, with one large dataset that takes
// many.
TEST(calendar_selection, both_kinds_of_visit_give_the_same_records) {
    std::vector<std::uint64_t> at_the_limits;
    for (int round = 0; round < 5; ++round) {
        for (const std::uint64_t size : {999, 1000, 1001, 1999, 2000, 2001, 1, 2, 0, 3}) {
            at_the_limits.push_back(size);
        }
    }
    // 1,000 buckets of 60 keys: the total is exactly 60,000.
    at_the_limits.push_back(60'000 - checked_total_count(at_the_limits).value());
    std::mt19937_64 random(29);
    std::vector<std::uint64_t> spread(3000);
    std::uniform_real_distribution<double> exponent(0.0, std::log(3000.0));
    for (auto& size : spread) size = static_cast<std::uint64_t>(std::exp(exponent(random)));
    std::vector<std::uint64_t> equal(3000, 100);
    equal[1500] = 20'000;
    struct visit_case final {
        const char* name;
        const std::vector<std::uint64_t>& sizes;
        std::uint64_t keys_per_bucket;
        bool chosen_two_keys;
    };
    for (const visit_case& c :
         {visit_case{"at the limits", at_the_limits, 60, true},
          visit_case{"spread", spread, 750, true}, visit_case{"equal", equal, 750, false}}) {
        const std::uint64_t total = checked_total_count(c.sizes).value();
        for (const std::uint64_t start : {std::uint64_t{0}, total / 3}) {
            const std::vector<std::uint64_t> counts = counts_before(c.sizes, start);
            tournament_selection tree(c.sizes, counts);
            const records expected = first_draws(tree, total - start);
            EXPECT_EQ(selection_probe::makes_two_key_visits(
                          calendar_selection(c.sizes, counts, c.keys_per_bucket)),
                      c.chosen_two_keys)
                << c.name;
            for (const bool two_keys : {false, true}) {
                for (const kernel_choice kernel : testing::kernels_here()) {
                    calendar_selection selection(c.sizes, counts, c.keys_per_bucket, kernel,
                                                 two_keys
                                                     ? calendar_selection::visit_kind::two_keys
                                                     : calendar_selection::visit_kind::one_key);
                    ASSERT_EQ(selection_probe::makes_two_key_visits(selection), two_keys);
                    ASSERT_EQ(first_draws(selection, total - start), expected)
                        << c.name << " from " << start << (two_keys ? ", two" : ", one")
                        << "-key visits, " << kernel_name(kernel) << " kernel";
                    ASSERT_TRUE(std::equal(c.sizes.begin(), c.sizes.end(),
                                           selection.number_sampled().begin()));
                }
            }
        }
    }
    testing::note_kernels_run();
}

// The ranks with the given kernel, on buckets of keys_per_bucket keys, drawn in pieces through
// draw_many of 1 to 600 records, with the counters checked after every piece.
records draw_ranked(const std::vector<std::uint64_t>& sizes, std::uint64_t keys_per_bucket,
                    kernel_choice kernel, std::uint64_t draws) {
    rank_selection selection(sizes, {}, keys_per_bucket, kernel);
    records drawn;
    std::vector<std::uint64_t> counted(sizes.size(), 0);
    std::vector<BlendedIndexEntry> piece;
    for (std::uint64_t at = 0; at < draws;) {
        piece.resize(std::min<std::uint64_t>(draws - at, 1 + at * 7 % 600));
        selection.draw_many(piece.data(), piece.size());
        for (const BlendedIndexEntry& entry : piece) {
            drawn.emplace_back(entry.dataset_index, entry.sample_index);
            ++counted[entry.dataset_index];
        }
        at += piece.size();
        EXPECT_TRUE(std::equal(counted.begin(), counted.end(), selection.number_sampled().begin()))
            << "after " << at << " draws";
    }
    return drawn;
}

// Random sizes of up to eight datasets, with empty ones, ties of equal sizes and multiples (whose
// products fall on integers and need the fix-up), and buckets from one key to all of them.
TEST(rank_selection, matches_a_plain_scan_with_every_kernel) {
    std::mt19937_64 random(8);
    for (const kernel_choice kernel : testing::kernels_here()) {
        for (const std::uint64_t keys_per_bucket : {1, 2, 3, 31, 1000, 8192, 1'000'000}) {
            for (int round = 0; round < 60; ++round) {
                const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 8)(random);
                std::vector<std::uint64_t> sizes(count);
                const int kind = round % 3;
                for (std::uint64_t& size : sizes) {
                    size = kind == 0 ? std::uniform_int_distribution<std::uint64_t>(0, 9)(random)
                           : kind == 1
                               ? std::uniform_int_distribution<std::uint64_t>(0, 3000)(random)
                               : 97 * std::uniform_int_distribution<std::uint64_t>(0, 4)(random);
                }
                const std::uint64_t total = checked_total_count(sizes).value();
                ASSERT_EQ(draw_ranked(sizes, keys_per_bucket, kernel, total),
                          reference_records(sizes, never))
                    << kernel_name(kernel) << " kernel, " << keys_per_bucket << " keys per bucket, "
                    << count << " datasets, round " << round;
            }
        }
    }
    testing::note_kernels_run();
}

// Equal sizes tie every key with one of each other dataset; close sizes give fractions that
// differ only in their last bits; sizes near the largest total make products at and above 2^51.
TEST(rank_selection, ties_close_and_large_sizes) {
    constexpr std::uint64_t largest = calendar_selection::largest_size;
    struct example {
        std::vector<std::uint64_t> sizes;
        std::uint64_t draws;
    };
    for (const kernel_choice kernel : testing::kernels_here()) {
        for (const example& e : {
                 example{std::vector<std::uint64_t>(8, 5000), 40'000},
                 example{{1'000'003, 1'000'010, 1'000'017, 1'000'024, 999'996}, 200'000},
                 example{{1, 2, 4, 8, 16, 32, 64, 128}, 255},
                 example{{largest / 2, largest / 4, largest / 8, largest / 8 - 5, 3}, 30'000},
                 example{{largest - 10, 1, 2, 3, 4}, 30'000},
             }) {
            ASSERT_TRUE(rank_selection::accepts(e.sizes));
            ASSERT_EQ(draw_ranked(e.sizes, 4096, kernel, e.draws),
                      reference_first_records(e.sizes, never, e.draws))
                << kernel_name(kernel) << " kernel, " << e.sizes.size() << " datasets";
        }
    }
    EXPECT_FALSE(rank_selection::accepts(std::vector<std::uint64_t>(9, 1)));
    EXPECT_FALSE(rank_selection::accepts(std::vector<std::uint64_t>{largest, 1}));
    testing::note_kernels_run();
}

// Equal sizes and multiples tie keys at every key or every few: those count from the tie, and
// none goes to the fix-up (which would take every key of equal sizes); sizes of no simple ratio
// tie only at their first keys, and sizes too large for the margin leave every tie to the fix-up.
TEST(rank_selection, frequent_ties_need_no_fix_up) {
    struct example {
        std::vector<std::uint64_t> sizes;
        bool all_tie_often;
    };
    for (const kernel_choice kernel : testing::kernels_here()) {
        for (const example& e : {
                 example{std::vector<std::uint64_t>(8, 5000), true},
                 example{{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000}, true},
                 example{{100, 200, 400, 800, 1600, 3200, 6400, 3200}, true},
                 // 12,800 keys against 100 tie at every 128th: left to the fix-up.
                 example{{100, 200, 400, 800, 1600, 3200, 6400, 12800}, false},
                 example{{6000, 6000, 4000, 1'000'003}, false},
                 example{{3, 3, 3, 3, 3, 3, 3, 3}, true},
             }) {
            rank_selection selection(e.sizes, {}, 4096, kernel);
            const std::uint64_t total = checked_total_count(e.sizes).value();
            ASSERT_EQ(first_draws(selection, total), reference_records(e.sizes, never))
                << kernel_name(kernel) << " kernel, " << e.sizes.size() << " datasets";
            if (e.all_tie_often) {
                EXPECT_EQ(selection_probe::keys_fixed_up(selection), 0u) << e.sizes.size();
            } else {
                EXPECT_LT(selection_probe::keys_fixed_up(selection), total / 100) << e.sizes[3];
            }
        }
    }
    EXPECT_TRUE(rank_selection::ties_often(6000, 4000));
    EXPECT_FALSE(rank_selection::ties_often(1'000'003, 1'000'010));
    EXPECT_FALSE(rank_selection::ties_often(1'000'003, 6000));
    // The margin of a product with a rival of 2^46 keys reaches a quarter.
    EXPECT_FALSE(rank_selection::ties_often(std::uint64_t{1} << 46, std::uint64_t{1} << 46));
    EXPECT_TRUE(rank_selection::ties_often(std::uint64_t{1} << 40, std::uint64_t{1} << 40));
    testing::note_kernels_run();
}

// From the counts of every position of a small order, the rest of it, with buckets of a few keys
// so that positions fall at the start, the middle and the end of buckets.
TEST(rank_selection, continues_from_the_counts_of_every_position) {
    for (const std::vector<std::uint64_t>& sizes :
         {std::vector<std::uint64_t>{7, 0, 13, 5}, std::vector<std::uint64_t>{6, 6, 3, 12}}) {
        const records expected = reference_records(sizes, never);
        std::vector<std::uint64_t> counts(sizes.size(), 0);
        for (std::size_t position = 0; position <= expected.size(); ++position) {
            rank_selection selection(sizes, counts, 5);
            ASSERT_TRUE(
                std::equal(counts.begin(), counts.end(), selection.number_sampled().begin()))
                << "at " << position;
            records rest = first_draws(selection, expected.size() - position);
            ASSERT_TRUE(std::equal(rest.begin(), rest.end(), expected.begin() + position))
                << "from " << position;
            if (position < expected.size()) ++counts[expected[position].first];
        }
    }
}

// Empty datasets are never drawn. Letting them start at a fraction of 0.0 instead would draw each
// of them once, which fails the build; wherever it does not, the two orders must not differ in a
// single record, so keeping empty datasets out changes nothing else.
TEST(proportional_selection, empty_datasets_change_no_record_of_an_order_that_draws_them_at_zero) {
    std::mt19937_64 random(42);
    int compared = 0;
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint64_t> sizes = random_sizes(random, false);
        // Trailing empty datasets are the only ones the zero-start rule can leave undrawn.
        const std::size_t empties = std::uniform_int_distribution<std::size_t>(0, 2)(random);
        sizes.insert(sizes.end(), empties, 0);
        const records zero_start = reference_records(sizes, 0.0);
        if (!every_dataset_drawn_to_its_size(sizes, zero_start)) continue;
        ++compared;
        ASSERT_EQ(draw_all(sizes), zero_start);
    }
    EXPECT_GT(compared, 300);
}

}  // namespace
}  // namespace blendindex
