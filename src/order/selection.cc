#include "order/selection.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

namespace blendindex {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// GCC's and Clang's vectors: four lanes of doubles, of 64-bit words and of the masks that their
// comparisons give, and two of doubles. They stay inside the kernels, which are inlined into a
// baseline and an AVX2 caller each, so that each compiles them for its own instructions and no
// vector crosses a call.
typedef double four_doubles __attribute__((vector_size(32)));
typedef unsigned long long four_words __attribute__((vector_size(32)));
typedef long long four_masks __attribute__((vector_size(32)));
typedef double two_doubles __attribute__((vector_size(16)));

// An empty dataset starts where a finished one can never get, so it never wins a draw.
double starting_fraction(std::uint64_t size) { return size == 0 ? infinity : 0.0; }

// The fraction after drawn draws, which for an empty dataset stays where it started (0 / 0 would
// be not-a-number).
double current_fraction(std::uint64_t drawn, std::uint64_t size) {
    return size == 0 ? starting_fraction(size) : fraction_of(drawn, size);
}

// A dataset's draws so far, where no counts at all mean none.
std::uint64_t drawn_before(std::span<const std::uint64_t> drawn_so_far, std::size_t dataset) {
    return drawn_so_far.empty() ? 0 : drawn_so_far[dataset];
}

std::variant<plain_scan_selection, tournament_selection, calendar_selection, rank_selection>
chosen_strategy(std::span<const std::uint64_t> dataset_sizes,
                std::span<const std::uint64_t> drawn_so_far) {
    if (!dataset_sizes.empty() && rank_selection::accepts(dataset_sizes)) {
        return rank_selection(dataset_sizes, drawn_so_far);
    }
    if (dataset_sizes.size() < proportional_selection::calendar_threshold) {
        return plain_scan_selection(dataset_sizes, drawn_so_far);
    }
    if (calendar_selection::accepts(dataset_sizes)) {
        return calendar_selection(dataset_sizes, drawn_so_far);
    }
    return tournament_selection(dataset_sizes, drawn_so_far);
}

}  // namespace

plain_scan_selection::plain_scan_selection(std::span<const std::uint64_t> dataset_sizes)
    : plain_scan_selection(dataset_sizes, {}) {}

plain_scan_selection::plain_scan_selection(std::span<const std::uint64_t> dataset_sizes,
                                           std::span<const std::uint64_t> drawn_so_far)
    : dataset_sizes_(dataset_sizes),
      number_sampled_(dataset_sizes.size(), 0),
      sampled_fraction_(dataset_sizes.size(), 0.0) {
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        number_sampled_[d] = drawn_before(drawn_so_far, d);
        sampled_fraction_[d] = current_fraction(number_sampled_[d], dataset_sizes[d]);
    }
}

tournament_selection::tournament_selection(std::span<const std::uint64_t> dataset_sizes)
    : tournament_selection(dataset_sizes, {}) {}

tournament_selection::tournament_selection(std::span<const std::uint64_t> dataset_sizes,
                                           std::span<const std::uint64_t> drawn_so_far)
    : dataset_sizes_(dataset_sizes),
      number_sampled_(dataset_sizes.size(), 0),
      next_fraction_(dataset_sizes.size()),
      leaf_count_(std::bit_ceil(dataset_sizes.size())),
      losers_(leaf_count_) {
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        number_sampled_[d] = drawn_before(drawn_so_far, d);
        next_fraction_[d] = fraction_of(number_sampled_[d] + 1, dataset_sizes[d]);
    }
    // Play every match once, bottom up: winners[n] is the winner below node n, and node
    // leaf_count_ + d is leaf d. With a single dataset there is no match: node 1 is its leaf.
    std::vector<key> winners(2 * leaf_count_);
    for (std::size_t leaf = 0; leaf < leaf_count_; ++leaf) {
        const double fraction = leaf < dataset_sizes.size()
                                    ? current_fraction(number_sampled_[leaf], dataset_sizes[leaf])
                                    : infinity;
        winners[leaf_count_ + leaf] = make_key(fraction, leaf);
    }
    for (std::size_t node = leaf_count_ - 1; node != 0; --node) {
        const key left = winners[2 * node];
        const key right = winners[2 * node + 1];
        winners[node] = left < right ? left : right;
        losers_[node] = left < right ? right : left;
    }
    winner_ = static_cast<std::size_t>(winners[1]);
}

int calendar_selection::sample_bits(std::size_t datasets) {
    const int dataset_bits =
        static_cast<int>(std::bit_width(std::max<std::size_t>(datasets, 1) - 1));
    return std::min(52, 64 - dataset_bits);
}

bool calendar_selection::accepts(std::span<const std::uint64_t> dataset_sizes) {
    if (dataset_sizes.size() > most_datasets) return false;
    const std::uint64_t largest = std::uint64_t{1} << sample_bits(dataset_sizes.size());
    return std::all_of(dataset_sizes.begin(), dataset_sizes.end(),
                       [&](std::uint64_t size) { return size <= largest; });
}

namespace {

// Keys of 16 bytes, twice over, with their counts, stay within the second-level cache; below a few
// thousand keys the counts and the visits of the large datasets would cost more than the keys.
// With many datasets, a quarter of a key per dataset keeps the scan for the bucket's datasets
// short.
std::uint64_t default_keys_per_bucket(std::size_t datasets) {
    return std::max<std::uint64_t>(16384, datasets / 4);
}

// Exact for the counts, sizes and bucket numbers of a calendar, which are below 2^53, and a single
// instruction, where the conversion of an unsigned 64-bit integer takes several.
[[gnu::always_inline]] inline double small_to_double(std::uint64_t n) {
    return static_cast<double>(static_cast<std::int64_t>(n));
}

// Whether the exact product behind estimate, a product of two doubles rounded once, lies strictly
// between the same two integers as estimate does, floor_estimate and floor_estimate + 1, and so far
// from both that no quotient a calendar compares with it can round across them. Each rounding
// moves a value by a relative 2^-53 at most, and the margin is 2^-48 of the value, with room to
// spare for the margin's own rounding.
[[gnu::always_inline]] inline bool clear_of_integers(double estimate, double floor_estimate) {
    const double margin = (estimate + 1.0) * 0x1p-48;
    // Both tests, and one branch on them at the caller.
    return (estimate - floor_estimate > margin) & (floor_estimate + 1.0 - estimate > margin);
}

// The first k in [from + 1, size] with k = size or k / size >= bound, given that from / size <
// bound; next is set to k / size when k < size, and to 0.0 or 1.0 otherwise.
//
// With f = floor(bound x size) clear of integers, f / size < bound and (f + 1) / size > bound by
// more than the rounding of either quotient, so fraction_of(f, size) < bound <= fraction_of(f + 1,
// size), and the end is f + 1 (which is after from, whose key is below bound).
[[gnu::always_inline]] inline std::uint64_t end_of_keys_below(double bound, std::uint64_t from,
                                                              std::uint64_t size, double& next) {
    const double size_double = small_to_double(size);
    const double estimate = bound * size_double;  // bound <= 1, so at most size
    const std::uint64_t below = static_cast<std::uint64_t>(static_cast<std::int64_t>(estimate));
    // Where end is size, next is 1.0 rather than left alone: a division every time costs less
    // than a branch on it, and a caller reads next only below the size.
    if (clear_of_integers(estimate, small_to_double(below))) [[likely]] {
        const std::uint64_t end = std::min(below + 1, size);
        next = small_to_double(end) / size_double;
        return end;
    }
    next = 0.0;
    std::uint64_t end = below;
    if (small_to_double(end) < estimate) ++end;
    end = std::clamp(end, from + 1, size);
    if (end < size) next = small_to_double(end) / size_double;
    while (end < size && next < bound) {
        ++end;
        if (end < size) next = small_to_double(end) / size_double;
    }
    while (end > from + 1) {
        const double last = small_to_double(end - 1) / size_double;
        if (last < bound) break;
        --end;
        next = last;
    }
    return end;
}

// The datasets from first on whose next key is in bucket, in order, written to visits; returns how
// many. Without a branch, which could only guess which datasets have keys here.
std::size_t datasets_in_bucket(std::span<const std::uint64_t> next_buckets, std::uint64_t bucket,
                               std::uint32_t* visits, std::size_t first = 0) {
    std::size_t visit_count = 0;
    for (std::size_t d = first; d < next_buckets.size(); ++d) {
        visits[visit_count] = static_cast<std::uint32_t>(d);
        visit_count += next_buckets[d] == bucket;
    }
    return visit_count;
}

// The same, four datasets at a time: the lanes that compare equal pick, from a table, where their
// indices go. Writes up to three indices past the last one, which visits must have room for.
[[gnu::target("avx2,popcnt")]] std::size_t datasets_in_bucket_wide(
    std::span<const std::uint64_t> next_buckets, std::uint64_t bucket, std::uint32_t* visits) {
    // For each mask of four lanes, the lanes that are set, first to last, then zeros.
    alignas(16) static constexpr std::uint32_t lanes[16][4] = {
        {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0},
        {1, 2, 0, 0}, {0, 1, 2, 0}, {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0},
        {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};
    const __m256i wanted = _mm256_set1_epi64x(static_cast<long long>(bucket));
    std::size_t visit_count = 0;
    std::size_t d = 0;
    for (; next_buckets.size() - d >= 4; d += 4) {
        const __m256i four = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&next_buckets[d]));
        const int equal = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(four, wanted)));
        const __m128i indices =
            _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(lanes[equal])),
                          _mm_set1_epi32(static_cast<int>(d)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(visits + visit_count), indices);
        visit_count += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(equal)));
    }
    return visit_count + datasets_in_bucket(next_buckets, bucket, visits + visit_count, d);
}

// Turns counts into the starts of their ranges, in place, the first from start. Four at a time,
// with one addition per four on the path from one start to the next: a bucket has about as many
// counts as keys.
[[gnu::always_inline]] inline void counts_to_starts(std::uint32_t* counts, std::size_t values,
                                                    std::uint32_t start = 0) {
    std::size_t value = 0;
    for (; values - value >= 4; value += 4) {
        const std::uint32_t first = counts[value];
        const std::uint32_t second = counts[value + 1];
        const std::uint32_t third = counts[value + 2];
        const std::uint32_t fourth = counts[value + 3];
        counts[value] = start;
        counts[value + 1] = start + first;
        counts[value + 2] = start + first + second;
        counts[value + 3] = start + first + second + third;
        start += (first + second) + (third + fourth);
    }
    for (; value < values; ++value) {
        const std::uint32_t here = counts[value];
        counts[value] = start;
        start += here;
    }
}

// The same eight at a time: the sums within each half of a vector by two shifts, the lower half's
// total added to the upper half, and the running total to both.
[[gnu::target("avx2")]] void counts_to_starts_wide(std::uint32_t* counts, std::size_t values) {
    __m256i total = _mm256_setzero_si256();  // the sum so far, in every lane
    std::size_t value = 0;
    for (; values - value >= 8; value += 8) {
        __m256i* const at = reinterpret_cast<__m256i*>(counts + value);
        const __m256i eight = _mm256_loadu_si256(at);
        __m256i sums = _mm256_add_epi32(eight, _mm256_slli_si256(eight, 4));
        sums = _mm256_add_epi32(sums, _mm256_slli_si256(sums, 8));
        const __m256i lower_total = _mm256_shuffle_epi32(sums, 0xff);  // each half's last sum
        sums = _mm256_add_epi32(sums, _mm256_permute2x128_si256(lower_total, lower_total, 0x08));
        sums = _mm256_add_epi32(sums, total);
        _mm256_storeu_si256(at, _mm256_sub_epi32(sums, eight));
        total = _mm256_permutevar8x32_epi32(sums, _mm256_set1_epi32(7));
    }
    const auto start = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(total)));
    counts_to_starts(counts + value, values - value, start);
}

// The starts from the counts, with AVX2 where the kernel is the wide one.
void counts_to_starts_in_kernel(std::uint32_t* counts, std::size_t values, bool wide) {
    if (wide) {
        counts_to_starts_wide(counts, values);
    } else {
        counts_to_starts(counts, values);
    }
}

}  // namespace

calendar_selection::calendar_selection(std::span<const std::uint64_t> dataset_sizes)
    : calendar_selection(dataset_sizes, {}, default_keys_per_bucket(dataset_sizes.size())) {}

calendar_selection::calendar_selection(std::span<const std::uint64_t> dataset_sizes,
                                       std::uint64_t keys_per_bucket)
    : calendar_selection(dataset_sizes, {}, keys_per_bucket) {}

calendar_selection::calendar_selection(std::span<const std::uint64_t> dataset_sizes,
                                       std::span<const std::uint64_t> drawn_so_far)
    : calendar_selection(dataset_sizes, drawn_so_far,
                         default_keys_per_bucket(dataset_sizes.size())) {}

calendar_selection::calendar_selection(std::span<const std::uint64_t> dataset_sizes,
                                       std::span<const std::uint64_t> drawn_so_far,
                                       std::uint64_t keys_per_bucket)
    : drawn_(dataset_sizes.size()),
      cursors_(dataset_sizes.size()),
      next_bucket_(dataset_sizes.size(), no_bucket),
      visits_(dataset_sizes.size() + 3),
      sample_bits_(sample_bits(dataset_sizes.size())),
      sample_mask_((std::uint64_t{1} << sample_bits_) - 1) {
    __extension__ unsigned __int128 exact_total = 0;  // at most 2^28 sizes of at most 2^52
    for (const std::uint64_t size : dataset_sizes) exact_total += size;
    size_sum_ = static_cast<double>(exact_total);
    // Saturated, the sum is still a bound for the bucket count.
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t total = exact_total > most ? most : static_cast<std::uint64_t>(exact_total);
    // Each bucket spans 1 / bucket_count_ of the fractions, so it holds about total /
    // bucket_count_ keys, plus up to one per dataset for the ends of the range and rounding.
    bucket_count_ = std::clamp<std::uint64_t>(total / std::max<std::uint64_t>(keys_per_bucket, 1),
                                              1, largest_size);
    const std::uint64_t keys_per_range = total / bucket_count_;
    // Each bucket is at most 1 / bucket count + 2^-52 wide (its bounds are each within 2^-53 of
    // b / bucket count and (b + 1) / bucket count), so by the argument of most_keys_in_bucket a
    // dataset of size n has at most n (1 / bucket count + 2^-51) + 1 keys in one: fewer than two
    // below one_key_limit_, fewer than three below two_key_limit_. The factor 1 + 2^-49 covers the
    // roundings of the limits.
    const double buckets = small_to_double(bucket_count_);
    const double width_per_key = (1.0 / buckets + 0x1p-51) * (1.0 + 0x1p-49);
    one_key_limit_ = 1.0 / width_per_key;
    two_key_limit_ = 2.0 / width_per_key;
    // A dataset below the first limit is visited in as many buckets as it has keys, any other in
    // about every bucket. Visits of two keys win once the datasets between the limits make about a
    // quarter of the visits; below that, the key and count they add to every other visit cost more
    // than the branches they save.
    double visits_per_bucket = 0.0;
    double visits_of_one_key_or_two = 0.0;
    for (const std::uint64_t size : dataset_sizes) {
        const double size_double = small_to_double(size);
        if (size_double < one_key_limit_) {
            visits_per_bucket += size_double / buckets;
        } else {
            visits_per_bucket += 1.0;
            visits_of_one_key_or_two += size_double < two_key_limit_ ? 1.0 : 0.0;
        }
    }
    two_key_visits_ =
        visits_of_one_key_or_two > 0.0 && 4.0 * visits_of_one_key_or_two >= visits_per_bucket;
    // About one key per sub-bucket leaves few keys for the insertion sort to move.
    sub_bucket_bits_ = std::min(
        static_cast<int>(std::bit_width(std::max<std::uint64_t>(keys_per_range, 1) - 1)), 24);
    // Buckets too large for the caches are scattered in two passes: first by the top bits of the
    // sub-bucket into partitions that do fit, then each partition by the rest.
    split_bits_ = sub_bucket_bits_ > largest_scatter_bits ? partition_bits : 0;
    sub_bucket_counts_.resize(std::size_t{1} << (sub_bucket_bits_ - split_bits_));
    partition_counts_.resize(std::size_t{1} << split_bits_);
    // keys_ is sized for each bucket before its keys are collected (see most_keys_in_bucket), and
    // sorted_ and out_of_order_ follow it in sort_keys.
    // From the start, every dataset with samples is in the first bucket; an empty one is never
    // drawn. From given counts, each dataset waits in the bucket of its next key, and the buckets
    // before the first of those hold no keys left, so filling starts there.
    std::uint64_t first_bucket = no_bucket;
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        const std::uint64_t drawn = drawn_before(drawn_so_far, d);
        cursors_[d].walked = drawn;
        if (drawn >= dataset_sizes[d]) continue;
        const double next = small_to_double(drawn) / small_to_double(dataset_sizes[d]);
        cursors_[d] = {next, dataset_sizes[d],
                       small_to_double(bucket_count_) / small_to_double(dataset_sizes[d]), drawn};
        next_bucket_[d] = drawn == 0 ? 0 : bucket_of(next, 0);
        first_bucket = std::min(first_bucket, next_bucket_[d]);
    }
    if (first_bucket != no_bucket && first_bucket > 0) {
        buckets_filled_ = first_bucket;
        bucket_floor_ = small_to_double(first_bucket) / small_to_double(bucket_count_);
    }
}

std::span<const std::uint64_t> calendar_selection::number_sampled() const {
    for (std::size_t d = 0; d < cursors_.size(); ++d) drawn_[d] = cursors_[d].walked;
    // The records of the bucket are counted from the moment their keys are collected.
    for (const entry* key = next_; key != ready_end_; ++key) --drawn_[key->dataset >> sample_bits_];
    return drawn_;
}

void calendar_selection::draw_many(BlendedIndexEntry* out, std::size_t count) {
    while (count > 0) {
        if (next_ == ready_end_) fill_next_bucket();
        const std::size_t taken = std::min<std::size_t>(count, ready_end_ - next_);
        if (wide_kernel_) {
            records_of_wide(next_, out, taken);
        } else {
            for (std::size_t i = 0; i < taken; ++i) out[i] = record_of(next_[i]);
        }
        next_ += taken;
        out += taken;
        count -= taken;
    }
}

// Two keys a vector: each dataset field twice, then shifted and masked into the record's words.
[[gnu::target("avx2")]] void calendar_selection::records_of_wide(const entry* keys,
                                                                 BlendedIndexEntry* out,
                                                                 std::size_t count) const {
    static_assert(sizeof(entry) == 16 && sizeof(BlendedIndexEntry) == 16, "two words each");
    const long long bits = sample_bits_;
    const auto mask = static_cast<long long>(sample_mask_);
    const __m256i shifts = _mm256_set_epi64x(0, bits, 0, bits);
    const __m256i masks = _mm256_set_epi64x(mask, -1, mask, -1);
    std::size_t i = 0;
    for (; count - i >= 2; i += 2) {
        const __m256i two = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + i));
        const __m256i fields = _mm256_permute4x64_epi64(two, 0xa0);  // lanes 0, 0, 2, 2
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_and_si256(_mm256_srlv_epi64(fields, shifts), masks));
    }
    if (i < count) out[i] = record_of(keys[i]);
}

[[gnu::target("avx2,fma,bmi,bmi2")]] void calendar_selection::fill_next_bucket_wide() {
    fill_bucket(true);
}

void calendar_selection::fill_next_bucket_baseline() { fill_bucket(false); }

[[gnu::always_inline]] inline void calendar_selection::fill_bucket(bool wide) {
    std::fill(sub_bucket_counts_.begin(), sub_bucket_counts_.end(), 0);
    std::size_t count = 0;
    std::uint64_t base = 0;
    int shift = 0;
    while (count == 0 && buckets_filled_ < bucket_count_) {
        const std::uint64_t bucket = buckets_filled_++;
        const double bound = fraction_of(bucket + 1, bucket_count_);
        // Every key of this bucket is at least the previous bound and below this one, so its bits
        // differ from the previous bound's by less than span; the sub-bucket is the top
        // sub_bucket_bits_ bits of that distance.
        base = std::bit_cast<std::uint64_t>(bucket_floor_);
        const std::uint64_t span = std::bit_cast<std::uint64_t>(bound) - base;
        shift = std::max(0, static_cast<int>(std::bit_width(span - 1)) - sub_bucket_bits_);
        count = collect_keys(bucket, bound, base, shift, wide);
        bucket_floor_ = bound;
    }
    const entry* const records = sort_keys(count, base, shift, wide);
    next_ = records;
    ready_end_ = next_ + count;
}

// With b = floor(fraction x bucket count) clear of integers, b / bucket count < fraction < (b + 1)
// / bucket count by more than the rounding of either bound, so bound(b - 1) <= fraction <
// bound(b): the fraction is in bucket b.
[[gnu::always_inline]] inline std::uint64_t calendar_selection::bucket_of(
    double fraction, std::uint64_t from) const {
    const double estimate = fraction * small_to_double(bucket_count_);
    std::uint64_t bucket = static_cast<std::uint64_t>(static_cast<std::int64_t>(estimate));
    if (bucket >= from && clear_of_integers(estimate, small_to_double(bucket))) return bucket;
    bucket = std::clamp(bucket, from, bucket_count_ - 1);
    // The last bound is 1.0, above every fraction with a key, so this stops at the last bucket.
    while (!(fraction < small_to_double(bucket + 1) / small_to_double(bucket_count_))) ++bucket;
    while (bucket > from && fraction < small_to_double(bucket) / small_to_double(bucket_count_)) {
        --bucket;
    }
    return bucket;
}

// The estimate k x buckets_per_key is rounded twice from k x bucket count / size, as fraction x
// bucket count is in bucket_of, and the same margin covers both: where the estimate lies clear of
// integers, so does the fraction times the bucket count. It needs no division, which would
// otherwise be on the path from a visit's cursor to the bucket it notes.
[[gnu::always_inline]] inline std::uint64_t calendar_selection::bucket_of_key(
    std::uint64_t k, double fraction, const cursor& c, std::uint64_t from) const {
    const double estimate = small_to_double(k) * c.buckets_per_key;
    const std::uint64_t bucket = static_cast<std::uint64_t>(static_cast<std::int64_t>(estimate));
    if (bucket >= from && clear_of_integers(estimate, small_to_double(bucket))) [[likely]]
        return bucket;
    return bucket_of(fraction, from);
}

// A dataset of size n has its keys k in a bucket where floor <= fraction_of(k, n) < bound;
// fraction_of(k, n) is k / n within a relative 2^-53, so k / n lies in [floor (1 - 2^-53), bound
// (1 + 2^-53)), of length n (bound - floor) + n (bound + floor) 2^-53, which holds at most that
// length plus one integers. Over the visited datasets that is at most (sizes' sum) (width +
// 2^-52) + visit_count. The width is exact (the two bounds are within a factor of two of each
// other, or the floor is 0); the sum, product and sum of doubles round by far less than the
// relative 2^-50 and the 16 keys of slack added to cover them.
std::size_t calendar_selection::most_keys_in_bucket(double floor, double bound,
                                                    std::size_t visit_count) const {
    const double width = bound - floor;
    const double keys = size_sum_ * (width + 0x1p-52) * (1.0 + 0x1p-50);
    return static_cast<std::size_t>(std::min(keys, 0x1p62)) + visit_count + 16;
}

[[gnu::always_inline]] inline std::size_t calendar_selection::collect_keys(std::uint64_t bucket,
                                                                           double bound,
                                                                           std::uint64_t base,
                                                                           int shift, bool wide) {
    std::uint32_t* const visits = visits_.data();
    const std::size_t visit_count = wide ? datasets_in_bucket_wide(next_bucket_, bucket, visits)
                                         : datasets_in_bucket(next_bucket_, bucket, visits);
    // Held here rather than read through this: a store of a key or a count could otherwise be a
    // store to any of them, and each would be read again after it.
    std::uint32_t* const counts = sub_bucket_counts_.data();
    const int counted_shift = shift + split_bits_;
    const int sample_bits = sample_bits_;
    cursor* const cursors = cursors_.data();
    std::uint64_t* const next_buckets = next_bucket_.data();
    const bool two_key_visits = two_key_visits_;
    const double one_key_limit = one_key_limit_;
    const double two_key_limit = two_key_limit_;
    // Room for every key the visits can collect is made once, not checked at each visit; a visit of
    // two keys writes its second one even where it does not keep it.
    const std::size_t most_keys = most_keys_in_bucket(bucket_floor_, bound, visit_count) + 1;
    if (keys_.size() < most_keys) keys_.resize(most_keys);
    entry* const keys = keys_.data();
    entry* out = keys;  // the keys' end: one pointer, where an index and a base would be two
    const auto count_key = [&](std::uint64_t bits) __attribute__((always_inline)) {
        ++counts[(bits - base) >> counted_shift];
    };
    // Keys k .. end - 1 of the dataset of field, the same divisions as fraction_of in the same
    // doubles, four at a time where there are that many, since one vector division costs about
    // what one of a single double does; counted unless the visits count their keys after.
    const auto add_keys = [&](std::uint64_t field, std::uint64_t k, std::uint64_t end, double size,
                              bool counted) __attribute__((always_inline)) {
        const four_doubles sizes = {size, size, size, size};
        const auto add_key = [&](std::uint64_t key, double fraction) {
            const std::uint64_t bits = std::bit_cast<std::uint64_t>(fraction);
            *out++ = {field | key, bits};
            if (counted) count_key(bits);
        };
        // With AVX2, four keys are two vectors of whole keys, (field | k, bits) twice; k + 3 is
        // below the size, so field | k + lane is field | k plus lane. Without, the same vectors
        // would be pairs of halves, shuffled word by word.
        const four_words lanes = {0, 1, 2, 3};
        for (; wide && end - k >= 4; k += 4) {
            const double first = small_to_double(k);
            const four_words bits =
                (four_words)(four_doubles{first, first + 1.0, first + 2.0, first + 3.0} / sizes);
            const std::uint64_t first_field = field | k;
            const four_words fields =
                four_words{first_field, first_field, first_field, first_field} + lanes;
            const four_words first_two = __builtin_shufflevector(fields, bits, 0, 4, 1, 5);
            const four_words last_two = __builtin_shufflevector(fields, bits, 2, 6, 3, 7);
            std::memcpy(out, &first_two, sizeof first_two);
            std::memcpy(out + 2, &last_two, sizeof last_two);
            out += 4;
            if (counted) {
                const four_words values = (bits - base) >> counted_shift;
                ++counts[values[0]];
                ++counts[values[1]];
                ++counts[values[2]];
                ++counts[values[3]];
            }
        }
        for (; end - k >= 4; k += 4) {
            const double first = small_to_double(k);
            const four_doubles fractions =
                four_doubles{first, first + 1.0, first + 2.0, first + 3.0} / sizes;
            for (int lane = 0; lane < 4; ++lane) add_key(k + lane, fractions[lane]);
        }
        for (; k < end; ++k) add_key(k, small_to_double(k) / size);
    };
    // The dataset's keys in this bucket end at end, and next is the fraction of key end.
    const auto move_on = [&](std::uint32_t dataset, std::uint64_t end, double next)
        __attribute__((always_inline)) {
        cursor& c = cursors[dataset];
        c.walked = end;
        c.next_fraction = next;
        next_buckets[dataset] = end < c.size ? bucket_of_key(end, next, c, bucket + 1) : no_bucket;
    };
    // The first key of a visit is the cursor's next fraction; a dataset below the first limit has
    // no other in the bucket.
    const auto visit_for_one_key = [&](std::uint32_t dataset) __attribute__((always_inline)) {
        cursor& c = cursors[dataset];
        const std::uint64_t walked = c.walked;
        const std::uint64_t field = std::uint64_t{dataset} << sample_bits;
        const std::uint64_t first_bits = std::bit_cast<std::uint64_t>(c.next_fraction);
        *out++ = {field | walked, first_bits};
        count_key(first_bits);
        const double size = small_to_double(c.size);
        if (size < one_key_limit) {
            move_on(dataset, walked + 1, small_to_double(walked + 1) / size);
            return;
        }
        double next = 0.0;
        const std::uint64_t end = end_of_keys_below(bound, walked, c.size, next);
        move_on(dataset, end, next);
        add_keys(field, walked + 1, end, size, true);
    };
    // Keys walked + 1 and walked + 2 in one division. The first of them is in the bucket when its
    // fraction is below the bound (the fraction is 1.0 where walked + 1 is the size); the second
    // can be only for a dataset at or above the second limit, which then goes on the general way.
    const auto visit_for_two_keys = [&](std::uint32_t dataset) __attribute__((always_inline)) {
        cursor& c = cursors[dataset];
        const std::uint64_t walked = c.walked;
        const std::uint64_t field = std::uint64_t{dataset} << sample_bits;
        const double size = small_to_double(c.size);
        const two_doubles after =
            two_doubles{small_to_double(walked + 1), small_to_double(walked + 2)} /
            two_doubles{size, size};
        const bool keeps_second = after[0] < bound;
        out[0] = {field | walked, std::bit_cast<std::uint64_t>(c.next_fraction)};
        out[1] = {field | (walked + 1), std::bit_cast<std::uint64_t>(after[0])};
        out += 1 + static_cast<std::size_t>(keeps_second);
        // One branch on both tests, which is taken only for the few large datasets; keeps_second
        // alone could not be guessed.
        if ((size >= two_key_limit) & keeps_second) [[unlikely]] {
            double next = 0.0;
            const std::uint64_t end = end_of_keys_below(bound, walked + 1, c.size, next);
            move_on(dataset, end, next);
            add_keys(field, walked + 2, end, size, false);
            return;
        }
        move_on(dataset, walked + 1 + static_cast<std::uint64_t>(keeps_second),
                keeps_second ? after[1] : after[0]);
    };
    // With many datasets the cursors come from far away, and a visit is too long a chain of
    // divisions for the processor to reach the next one's cursor on its own. The notes were read
    // by the scan just before, and are still in the caches.
    const auto visit_every_dataset = [&](auto visit) __attribute__((always_inline)) {
        constexpr std::size_t prefetch_distance = 32;
        std::size_t v = 0;
        for (; v + prefetch_distance < visit_count; ++v) {
            __builtin_prefetch(&cursors[visits[v + prefetch_distance]], 1);
            visit(visits[v]);
        }
        for (; v < visit_count; ++v) visit(visits[v]);
    };
    if (two_key_visits) {
        visit_every_dataset(visit_for_two_keys);
        // Counted here rather than in the visits: where a visit keeps its second key, a count
        // would need a branch, or an index that the compiler turns into one.
        for (const entry* key = keys; key != out; ++key) count_key(key->value);
    } else {
        visit_every_dataset(visit_for_one_key);
    }
    return static_cast<std::size_t>(out - keys);
}

namespace {

// Whether key a comes before key b: by value, then by the dataset field.
template <typename Entry>
bool comes_before(const Entry& a, const Entry& b) {
    __extension__ typedef unsigned __int128 whole_key;  // a GCC and Clang type, outside ISO C++
    return ((whole_key{a.value} << 64) | a.dataset) < ((whole_key{b.value} << 64) | b.dataset);
}

}  // namespace

[[gnu::always_inline]] inline calendar_selection::entry* calendar_selection::sort_keys(
    std::size_t count, std::uint64_t base, int shift, bool wide) {
    if (sorted_.size() < keys_.size()) sorted_.resize(keys_.size());
    if (out_of_order_.size() < keys_.size()) out_of_order_.resize(keys_.size());
    const auto before = [](const entry& a, const entry& b) { return comes_before(a, b); };
    // The first bucket reaches down to 0.0 across many binades, where the bits do not spread the
    // keys evenly over the sub-buckets; it is sorted once per selection.
    if (base == 0) {
        std::sort(keys_.data(), keys_.data() + count, before);
        return keys_.data();
    }
    entry* source = keys_.data();
    entry* target = sorted_.data();
    std::uint32_t* const starts = sub_bucket_counts_.data();
    const std::size_t values = sub_bucket_counts_.size();
    counts_to_starts_in_kernel(starts, values, wide);
    const int scatter_shift = shift + split_bits_;
    for (std::size_t i = 0; i < count; ++i) {
        const entry e = source[i];
        target[starts[(e.value - base) >> scatter_shift]++] = e;
    }
    if (split_bits_ != 0) {
        // starts[p] is now the end of partition p: scatter each by the low bits of its sub-buckets
        // back into keys_, at the same place.
        std::swap(source, target);
        const std::uint64_t low_mask = (std::uint64_t{1} << split_bits_) - 1;
        std::uint32_t* const low_starts = partition_counts_.data();
        std::uint32_t begin = 0;
        for (std::size_t p = 0; p < values; ++p) {
            const std::uint32_t end = starts[p];
            std::fill(partition_counts_.begin(), partition_counts_.end(), 0);
            for (std::uint32_t i = begin; i < end; ++i) {
                ++low_starts[((source[i].value - base) >> shift) & low_mask];
            }
            counts_to_starts_in_kernel(low_starts, partition_counts_.size(), wide);
            for (std::uint32_t i = begin; i < end; ++i) {
                const entry e = source[i];
                target[begin + low_starts[((e.value - base) >> shift) & low_mask]++] = e;
            }
            begin = end;
        }
    }
    // Keys are now in order of their sub-buckets, and only keys of one sub-bucket can be out of
    // order: about one in five with a key before it in its sub-bucket, at random, which no branch
    // predictor could guess. So the keys below the key before them are noted first, without a
    // branch, and an insertion sort visits only those, and after each key it moves the key after
    // it, which the move may have put out of order; every other key is above the keys before it.
    std::uint32_t* const flagged = out_of_order_.data();
    std::size_t flagged_count = 0;
    for (std::size_t i = 1; i < count; ++i) {
        flagged[flagged_count] = static_cast<std::uint32_t>(i);
        flagged_count += comes_before(target[i], target[i - 1]);
    }
    std::size_t moves_left = insertion_moves_per_key * count;
    std::size_t in_order_up_to = 0;
    for (std::size_t f = 0; f < flagged_count; ++f) {
        std::size_t i = flagged[f];
        if (i <= in_order_up_to) continue;
        do {
            const entry moving = target[i];
            std::size_t j = i;
            do {
                target[j] = target[j - 1];
                --j;
            } while (j > 0 && comes_before(moving, target[j - 1]));
            target[j] = moving;
            const std::size_t moved = i - j;
            if (moved > moves_left) {
                std::sort(target, target + count, before);
                return target;
            }
            moves_left -= moved;
            ++i;
        } while (i < count && comes_before(target[i], target[i - 1]));
        in_order_up_to = i;
    }
    return target;
}

namespace {

// The datasets of a bucket whose keys the one being placed must count.
struct rival final {
    double size;
    std::uint64_t size_count;
    std::uint64_t walked;  // its keys below the bucket
    bool wins_ties;        // a lower index than the dataset being placed
    // Its size over the placed dataset's, and the distance from integers that a product of that
    // ratio and a key must keep (see place_keys).
    double ratio;
    double margin;
    // Its counts near integers are ties (rank_selection::ties_often).
    bool ties_often;
};

// The keys first .. end - 1 of dataset, a bucket's share of them, and the datasets they count.
struct placement final {
    std::uint64_t dataset;
    std::uint64_t first;
    std::uint64_t end;
    double size;
    const rival* rivals;
    std::size_t rival_count;
    // A key's rank is k + rank_offset + the rivals' counts, modulo 2^64: -first less the rivals'
    // walked keys.
    std::uint64_t rank_offset;
    bool ties_often;  // whether any rival ties often
};

// The keys of a rival before (f, placed dataset), by the divisions the scan would compare.
std::uint64_t exact_count_before(double f, const rival& r) {
    const auto before = [&](std::uint64_t m) {
        const double q = small_to_double(m) / r.size;
        return r.wins_ties ? q <= f : q < f;
    };
    std::uint64_t m = std::min(static_cast<std::uint64_t>(f * r.size), r.size_count);
    while (m < r.size_count && before(m)) ++m;
    while (m > 0 && !before(m - 1)) --m;
    return m;
}

std::uint64_t exact_rank(const placement& p, std::uint64_t k) {
    const double f = small_to_double(k) / p.size;
    std::uint64_t rank = k - p.first;
    for (std::size_t j = 0; j < p.rival_count; ++j) {
        rank += exact_count_before(f, p.rivals[j]) - p.rivals[j].walked;
    }
    return rank;
}

// The kernels below put every key of a placement at its rank in records, four or eight keys at a
// time, and return the number of keys they fixed up.
//
// The count of a rival of size s' before key k of a dataset of size s is floor(x) + 1 for x =
// k s' / s when x lies clear of integers, whatever the roundings of k / s and m / s' (see
// rank_selection). The estimate y = k x (s' / s) (its product rounded, or exact where FMA fuses
// it with the sums after it) is within a relative 2^-52 of x. t = y + (2^52 - 1/2), rounded, and
// raised to 2^52 where y < 1/2 leaves it below, is a double of [2^52, 2^53], whose spacing is 1:
// it holds an integer f in its low bits, and
// g = y - (f + 1/2) then tells how far y lies from f and f + 1. When |g| < 1/2 - margin, with
// margin = (s' + 1) 2^-48 >= (x + 1) 2^-48, y lies between f and f + 1 by more than the margin, so
// x does too, and by more than the roundings of the two quotients reach: the count is f + 1. Both
// comparisons hold for the rounded values only if they hold for the exact ones, so the roundings
// of g can only send a key to the fix-up, which counts with the very divisions of the scan.
//
// With with_ties, a rival that ties often (rank_selection::ties_often) is counted without the
// test: its x is an integer n or lies at least 1 / q > 4 margins from integers, so u = y + 2
// margins where it wins ties, y - 2 margins where it loses them, is at least a margin from
// integers, and floor(u) + 1 is the count: n + 1 or n at a tie, floor(x) + 1 elsewhere. As u is
// no integer, (u + 1/2) + 2^52, rounded, is 2^52 + floor(u) + 1. Sizes that make many keys tie
// (equal ones, multiples) would otherwise send nearly every key to the fix-up.
// What the kernels hold for each of rival_count rivals.
template <std::size_t rival_count>
struct rival_terms final {
    double ratios[rival_count];
    // The bound on |g|, or for a rival that ties often, u + 1/2 - y.
    double limits[rival_count];
    bool tying[rival_count];
    // The sum of the words of the t's and of k + 2^52 is the rank plus rival_count + 1 times the
    // word of 2^52, less one per rival not tying often, less this: all of it modulo 2^64.
    std::uint64_t offset;
};

template <std::size_t rival_count, bool with_ties>
[[gnu::always_inline]] inline rival_terms<rival_count> terms_of(const placement& p) {
    rival_terms<rival_count> terms;
    std::uint64_t tying_count = 0;
    for (std::size_t j = 0; j < rival_count; ++j) {
        const rival& r = p.rivals[j];
        terms.tying[j] = with_ties && r.ties_often;
        tying_count += terms.tying[j];
        terms.ratios[j] = r.ratio;
        terms.limits[j] = !terms.tying[j] ? 0.5 - r.margin
                          : r.wins_ties   ? 0.5 + 2.0 * r.margin
                                          : 0.5 - 2.0 * r.margin;
    }
    terms.offset = p.rank_offset + rival_count - tying_count -
                   (rival_count + 1) * std::bit_cast<std::uint64_t>(0x1p52);
    return terms;
}

// Puts keys at .. at + lanes - 1 at their ranks, those whose bit of clear is 0 at the rank the
// fix-up counts; returns how many it fixed up.
[[gnu::always_inline]] inline std::uint64_t place_one_by_one(const placement& p, std::uint64_t at,
                                                             std::uint64_t lanes, unsigned clear,
                                                             const std::uint64_t* ranks,
                                                             BlendedIndexEntry* records) {
    std::uint64_t fixed_up = 0;
    for (std::uint64_t lane = 0; lane < lanes; ++lane) {
        const bool fix = (clear >> lane & 1) == 0;
        fixed_up += fix;
        records[fix ? exact_rank(p, at + lane) : ranks[lane]] = {p.dataset, at + lane};
    }
    return fixed_up;
}

// The kernel for rival_count rivals, four keys at a time.
template <std::size_t rival_count, bool with_ties>
[[gnu::always_inline]] inline std::uint64_t place_keys(const placement& p,
                                                       BlendedIndexEntry* records) {
    const four_doubles below_shift = {0x1p52 - 0.5, 0x1p52 - 0.5, 0x1p52 - 0.5, 0x1p52 - 0.5};
    const four_doubles shift = {0x1p52, 0x1p52, 0x1p52, 0x1p52};
    const four_doubles four = {4.0, 4.0, 4.0, 4.0};
    constexpr long long magnitude = 0x7fff'ffff'ffff'ffff;  // all bits of a double but its sign
    const four_masks magnitude_bits = {magnitude, magnitude, magnitude, magnitude};
    const rival_terms<rival_count> terms = terms_of<rival_count, with_ties>(p);
    four_doubles ratios[rival_count];
    four_doubles limits[rival_count];
    for (std::size_t j = 0; j < rival_count; ++j) {
        const double ratio = terms.ratios[j];
        const double limit = terms.limits[j];
        ratios[j] = four_doubles{ratio, ratio, ratio, ratio};
        limits[j] = four_doubles{limit, limit, limit, limit};
    }
    const four_words offsets = {terms.offset, terms.offset, terms.offset, terms.offset};
    const double first = small_to_double(p.first);
    four_doubles k = {first, first + 1.0, first + 2.0, first + 3.0};
    std::uint64_t fixed_up = 0;
    // The last four may reach past the end: their arithmetic is as sound there, and only the keys
    // below the end are stored (fixing up the keys of each tail one by one took a sixth of the time
    // at 8 datasets, in divisions that wait on each other).
    for (std::uint64_t at = p.first; at < p.end; at += 4) {
        four_words placed = (four_words)(k + shift) + offsets;
        four_masks clear = {-1, -1, -1, -1};  // lanes with every estimate far from integers
#pragma GCC unroll 8
        for (std::size_t j = 0; j < rival_count; ++j) {
            if (with_ties && terms.tying[j]) {
                placed += (four_words)((k * ratios[j] + limits[j]) + shift);
                continue;
            }
            four_doubles t = k * ratios[j] + below_shift;
            t = t < shift ? shift : t;  // y below 1/2 rounds into the binade below 2^52
            const four_doubles g = k * ratios[j] - (t - below_shift);
            clear &= (four_doubles)((four_masks)g & magnitude_bits) < limits[j];
            placed += (four_words)t;
        }
        if ((clear[0] & clear[1] & clear[2] & clear[3]) == -1 && p.end - at >= 4) [[likely]] {
            records[placed[0]] = {p.dataset, at};
            records[placed[1]] = {p.dataset, at + 1};
            records[placed[2]] = {p.dataset, at + 2};
            records[placed[3]] = {p.dataset, at + 3};
        } else {
            const std::uint64_t ranks[4] = {placed[0], placed[1], placed[2], placed[3]};
            const unsigned clear_bits =
                (clear[0] & 1) | (clear[1] & 2) | (clear[2] & 4) | (clear[3] & 8);
            fixed_up += place_one_by_one(p, at, std::min<std::uint64_t>(p.end - at, 4), clear_bits,
                                         ranks, records);
        }
        k += four;
    }
    return fixed_up;
}

// The same arithmetic, eight keys at a time with AVX-512 (at 8 datasets a sixth to two fifths
// faster than four at a time, where the processor runs it at full width).
template <std::size_t rival_count, bool with_ties>
[[gnu::target("avx512f,fma"), gnu::always_inline]] inline std::uint64_t place_eight_keys(
    const placement& p, BlendedIndexEntry* records) {
    const __m512d below_shift = _mm512_set1_pd(0x1p52 - 0.5);
    const __m512d shift = _mm512_set1_pd(0x1p52);
    const __m512d eight = _mm512_set1_pd(8.0);
    const rival_terms<rival_count> terms = terms_of<rival_count, with_ties>(p);
    __m512d ratios[rival_count];
    __m512d limits[rival_count];
    for (std::size_t j = 0; j < rival_count; ++j) {
        ratios[j] = _mm512_set1_pd(terms.ratios[j]);
        limits[j] = _mm512_set1_pd(terms.limits[j]);
    }
    const __m512i offsets = _mm512_set1_epi64(static_cast<long long>(terms.offset));
    __m512d k = _mm512_add_pd(_mm512_set1_pd(small_to_double(p.first)),
                              _mm512_setr_pd(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0));
    alignas(64) std::uint64_t ranks[8];
    std::uint64_t fixed_up = 0;
    for (std::uint64_t at = p.first; at < p.end; at += 8) {
        __m512i placed = _mm512_add_epi64(_mm512_castpd_si512(_mm512_add_pd(k, shift)), offsets);
        __mmask8 clear = 0xff;
#pragma GCC unroll 8
        for (std::size_t j = 0; j < rival_count; ++j) {
            if (with_ties && terms.tying[j]) {
                const __m512d u = _mm512_fmadd_pd(k, ratios[j], limits[j]);
                placed = _mm512_add_epi64(placed, _mm512_castpd_si512(_mm512_add_pd(u, shift)));
                continue;
            }
            // max with every lane masked in: the unmasked form starts from an undefined vector,
            // which GCC 12 takes for an uninitialized one.
            const __m512d t =
                _mm512_mask_max_pd(shift, 0xff, _mm512_fmadd_pd(k, ratios[j], below_shift), shift);
            const __m512d g = _mm512_fmsub_pd(k, ratios[j], _mm512_sub_pd(t, below_shift));
            clear &= _mm512_cmp_pd_mask(_mm512_abs_pd(g), limits[j], _CMP_LT_OQ);
            placed = _mm512_add_epi64(placed, _mm512_castpd_si512(t));
        }
        _mm512_store_si512(ranks, placed);
        if (clear == 0xff && p.end - at >= 8) [[likely]] {
#pragma GCC unroll 8
            for (std::uint64_t lane = 0; lane < 8; ++lane) {
                records[ranks[lane]] = {p.dataset, at + lane};
            }
        } else {
            fixed_up += place_one_by_one(p, at, std::min<std::uint64_t>(p.end - at, 8), clear,
                                         ranks, records);
        }
        k = _mm512_add_pd(k, eight);
    }
    return fixed_up;
}

// The kernels for every number of rivals a bucket can have.
template <bool with_ties>
[[gnu::always_inline]] inline std::uint64_t place_keys_of_any(const placement& p,
                                                              BlendedIndexEntry* records) {
    static_assert(rank_selection::most_datasets == 8, "one case per number of rivals");
    switch (p.rival_count) {
        case 1:
            return place_keys<1, with_ties>(p, records);
        case 2:
            return place_keys<2, with_ties>(p, records);
        case 3:
            return place_keys<3, with_ties>(p, records);
        case 4:
            return place_keys<4, with_ties>(p, records);
        case 5:
            return place_keys<5, with_ties>(p, records);
        case 6:
            return place_keys<6, with_ties>(p, records);
        default:
            return place_keys<7, with_ties>(p, records);
    }
}

template <bool with_ties>
[[gnu::target("avx512f,fma"), gnu::always_inline]] inline std::uint64_t place_eight_keys_of_any(
    const placement& p, BlendedIndexEntry* records) {
    switch (p.rival_count) {
        case 1:
            return place_eight_keys<1, with_ties>(p, records);
        case 2:
            return place_eight_keys<2, with_ties>(p, records);
        case 3:
            return place_eight_keys<3, with_ties>(p, records);
        case 4:
            return place_eight_keys<4, with_ties>(p, records);
        case 5:
            return place_eight_keys<5, with_ties>(p, records);
        case 6:
            return place_eight_keys<6, with_ties>(p, records);
        default:
            return place_eight_keys<7, with_ties>(p, records);
    }
}

// The kernels as the constructor picks them by what the processor has, each without the
// arithmetic of ties where no rival ties often.
[[gnu::target("avx512f,fma")]] std::uint64_t place_keys_avx512(const placement& p,
                                                               BlendedIndexEntry* records) {
    return p.ties_often ? place_eight_keys_of_any<true>(p, records)
                        : place_eight_keys_of_any<false>(p, records);
}

// Four keys at a time, inlined into the AVX2 and the baseline kernel alike.
[[gnu::always_inline]] inline std::uint64_t place_four_keys(const placement& p,
                                                            BlendedIndexEntry* records) {
    return p.ties_often ? place_keys_of_any<true>(p, records)
                        : place_keys_of_any<false>(p, records);
}

[[gnu::target("avx2,fma")]] std::uint64_t place_keys_avx2(const placement& p,
                                                          BlendedIndexEntry* records) {
    return place_four_keys(p, records);
}

std::uint64_t place_keys_baseline(const placement& p, BlendedIndexEntry* records) {
    return place_four_keys(p, records);
}

// Buckets of this many keys, with their records, stay in the second-level cache.
constexpr std::uint64_t default_rank_keys_per_bucket = 8192;

}  // namespace

bool rank_selection::accepts(std::span<const std::uint64_t> dataset_sizes) {
    if (dataset_sizes.size() > most_datasets || !calendar_selection::accepts(dataset_sizes))
        return false;
    // Every sum the kernel makes of ranks and counts, in doubles, then stays exact.
    std::uint64_t total = 0;
    for (const std::uint64_t size : dataset_sizes) total += size;  // at most 8 x 2^52
    return total <= calendar_selection::largest_size;
}

bool rank_selection::ties_often(std::uint64_t placed_size, std::uint64_t rival_size) {
    if (placed_size == 0 || rival_size == 0) return false;
    // k s' / s = k p / q in lowest terms, q = s / gcd(s, s'). Ties as rare as one in 64 keys cost
    // less in the fix-up than the arithmetic of ties costs on every key.
    const std::uint64_t q = placed_size / std::gcd(placed_size, rival_size);
    // 1 / q > 4 margins, with room for the product's rounding.
    return q <= 64 && static_cast<double>(q) * (static_cast<double>(rival_size) + 1.0) < 0x1p46;
}

bool wide_kernel_available() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("bmi2");
}

rank_kernel widest_rank_kernel() {
    if (!wide_kernel_available()) return rank_kernel::baseline;
    return __builtin_cpu_supports("avx512f") ? rank_kernel::avx512 : rank_kernel::avx2;
}

rank_selection::rank_selection(std::span<const std::uint64_t> dataset_sizes)
    : rank_selection(dataset_sizes, {}, default_rank_keys_per_bucket) {}

rank_selection::rank_selection(std::span<const std::uint64_t> dataset_sizes,
                               std::span<const std::uint64_t> drawn_so_far)
    : rank_selection(dataset_sizes, drawn_so_far, default_rank_keys_per_bucket) {}

rank_selection::rank_selection(std::span<const std::uint64_t> dataset_sizes,
                               std::span<const std::uint64_t> drawn_so_far,
                               std::uint64_t keys_per_bucket)
    : dataset_count_(dataset_sizes.size()),
      kernel_(widest_rank_kernel()),
      drawn_(dataset_sizes.size(), 0) {
    std::uint64_t total = 0;  // at most 8 x 2^52, no overflow
    std::uint64_t position = 0;
    for (std::size_t d = 0; d < dataset_count_; ++d) {
        sizes_[d] = dataset_sizes[d];
        walked_[d] = 0;
        total += sizes_[d];
        position += drawn_before(drawn_so_far, d);
    }
    for (std::size_t d = 0; d < dataset_count_; ++d) {
        for (std::size_t e = 0; e < dataset_count_; ++e) {
            ties_often_[d][e] = d != e && ties_often(sizes_[d], sizes_[e]);
        }
    }
    bucket_count_ = std::clamp<std::uint64_t>(total / std::max<std::uint64_t>(keys_per_bucket, 1),
                                              1, calendar_selection::largest_size);
    records_.resize(total / bucket_count_ + dataset_count_ + 1);
    next_ = ready_end_ = records_.data();
    if (position == total) {  // every record drawn, or none to draw
        buckets_filled_ = bucket_count_;
        std::copy(sizes_, sizes_ + dataset_count_, walked_);
        return;
    }
    if (position == 0) return;
    // The next record is the smallest next key of the datasets. Its bucket is the first whose
    // bound is above that key; the keys below the bucket are skipped, and so are the records of
    // the bucket that come before the position.
    double smallest = 1.0;
    for (std::size_t d = 0; d < dataset_count_; ++d) {
        const std::uint64_t drawn = drawn_so_far[d];
        if (drawn < sizes_[d]) smallest = std::min(smallest, fraction_of(drawn, sizes_[d]));
    }
    std::uint64_t bucket = std::min(
        static_cast<std::uint64_t>(smallest * small_to_double(bucket_count_)), bucket_count_ - 1);
    while (!(smallest < fraction_of(bucket + 1, bucket_count_))) ++bucket;
    while (bucket > 0 && smallest < fraction_of(bucket, bucket_count_)) --bucket;
    std::uint64_t below = 0;
    if (bucket > 0) {
        const double floor = fraction_of(bucket, bucket_count_);
        for (std::size_t d = 0; d < dataset_count_; ++d) {
            walked_[d] = keys_below(floor, sizes_[d]);
            below += walked_[d];
        }
    }
    buckets_filled_ = bucket;
    fill_next_bucket();
    next_ += position - below;
}

void rank_selection::fill_next_bucket() {
    std::uint64_t ends[most_datasets];
    std::uint64_t count = 0;
    while (count == 0) {
        const std::uint64_t bucket = buckets_filled_++;
        const double bound = fraction_of(bucket + 1, bucket_count_);
        for (std::size_t d = 0; d < dataset_count_; ++d) {
            ends[d] = walked_[d] == sizes_[d] ? sizes_[d] : keys_below(bound, sizes_[d]);
            count += ends[d] - walked_[d];
        }
    }
    if (records_.size() < count) records_.resize(count);
    BlendedIndexEntry* const records = records_.data();
    rival all[most_datasets];
    std::size_t with_keys = 0;
    std::size_t owners[most_datasets];
    for (std::size_t d = 0; d < dataset_count_; ++d) {
        if (ends[d] == walked_[d]) continue;
        all[with_keys] = {
            small_to_double(sizes_[d]), sizes_[d], walked_[d], false, 0.0, 0.0, false};
        owners[with_keys++] = d;
    }
    if (with_keys == 1) {
        // Alone in the bucket: its keys are its records, in order.
        const std::size_t d = owners[0];
        for (std::uint64_t k = walked_[d]; k < ends[d]; ++k) records[k - walked_[d]] = {d, k};
    } else {
        for (std::size_t i = 0; i < with_keys; ++i) {
            rival rivals[most_datasets];
            std::size_t rival_count = 0;
            std::uint64_t rank_offset = 0 - all[i].walked;
            bool any_tie_often = false;
            for (std::size_t j = 0; j < with_keys; ++j) {
                if (j == i) continue;
                rivals[rival_count] = all[j];
                rivals[rival_count].wins_ties = j < i;
                rivals[rival_count].ratio = all[j].size / all[i].size;
                rivals[rival_count].margin = (all[j].size + 1.0) * 0x1p-48;
                rivals[rival_count].ties_often = ties_often_[owners[i]][owners[j]];
                any_tie_often |= rivals[rival_count++].ties_often;
                rank_offset -= all[j].walked;
            }
            const placement p{owners[i], all[i].walked, ends[owners[i]], all[i].size,
                              rivals,    rival_count,   rank_offset,     any_tie_often};
            switch (kernel_) {
                case rank_kernel::avx512:
                    keys_fixed_up_ += place_keys_avx512(p, records);
                    break;
                case rank_kernel::avx2:
                    keys_fixed_up_ += place_keys_avx2(p, records);
                    break;
                case rank_kernel::baseline:
                    keys_fixed_up_ += place_keys_baseline(p, records);
                    break;
            }
        }
    }
    for (std::size_t d = 0; d < dataset_count_; ++d) walked_[d] = ends[d];
    next_ = records;
    ready_end_ = records + count;
}

void rank_selection::draw_many(BlendedIndexEntry* out, std::size_t count) {
    while (count > 0) {
        if (next_ == ready_end_) fill_next_bucket();
        const std::size_t taken = std::min<std::size_t>(count, ready_end_ - next_);
        std::copy(next_, next_ + taken, out);
        next_ += taken;
        out += taken;
        count -= taken;
    }
}

std::span<const std::uint64_t> rank_selection::number_sampled() const {
    std::copy(walked_, walked_ + dataset_count_, drawn_.begin());
    for (const BlendedIndexEntry* record = next_; record != ready_end_; ++record) {
        --drawn_[record->dataset_index];
    }
    return drawn_;
}

proportional_selection::proportional_selection(std::span<const std::uint64_t> dataset_sizes)
    : strategy_(chosen_strategy(dataset_sizes, {})) {}

proportional_selection::proportional_selection(std::span<const std::uint64_t> dataset_sizes,
                                               std::span<const std::uint64_t> drawn_so_far)
    : strategy_(chosen_strategy(dataset_sizes, drawn_so_far)) {}

std::uint64_t keys_below(double bound, std::uint64_t size) {
    // The first key, 0 / size = 0.0, is below every positive bound, as end_of_keys_below needs.
    if (size == 0 || !(bound > 0.0)) return 0;
    // Every key is below 1.0, and bounds above it would overflow the estimate's conversion.
    if (bound >= 1.0) return size;
    double next = 0.0;
    return end_of_keys_below(bound, 0, size, next);
}

}  // namespace blendindex
