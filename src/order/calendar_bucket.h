// The body of the calendar's bucket fill, which each of its kernels inlines: the portable kernel
// in calendar_selection.cc, the AVX2 one in calendar_kernel_avx2.cc. A kernel is a type with the
// few steps that differ between them; everything else is the same source, compiled for each
// kernel's instructions where it is inlined. Only those two files include this one.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "order/calendar_selection.h"
#include "order/vector_lanes.h"

namespace blendindex {
namespace calendar_steps {

// The datasets from first on whose next key is in bucket, in order, written to visits; returns how
// many. Without a branch, which could only guess which datasets have keys here.
inline std::size_t datasets_in_bucket(std::span<const std::uint64_t> next_buckets,
                                      std::uint64_t bucket, std::uint32_t* visits,
                                      std::size_t first = 0) {
    std::size_t visit_count = 0;
    for (std::size_t d = first; d < next_buckets.size(); ++d) {
        visits[visit_count] = static_cast<std::uint32_t>(d);
        visit_count += next_buckets[d] == bucket;
    }
    return visit_count;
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

// Whether key a comes before key b: by value, then by the dataset field.
template <typename Entry>
inline bool comes_before(const Entry& a, const Entry& b) {
    __extension__ typedef unsigned __int128 whole_key;  // a GCC and Clang type, outside ISO C++
    return ((whole_key{a.value} << 64) | a.dataset) < ((whole_key{b.value} << 64) | b.dataset);
}

}  // namespace calendar_steps

// The steps of the portable kernel: the visits' datasets one at a time, the sub-buckets' starts
// four at a time, and the keys of a visit made one lane at a time, where a vector of four words
// would be pairs of halves shuffled word by word.
struct portable_calendar_kernel final {
    static constexpr bool whole_key_vectors = false;
    static std::size_t datasets_in_bucket(std::span<const std::uint64_t> next_buckets,
                                          std::uint64_t bucket, std::uint32_t* visits) {
        return calendar_steps::datasets_in_bucket(next_buckets, bucket, visits);
    }
    static void counts_to_starts(std::uint32_t* counts, std::size_t values) {
        calendar_steps::counts_to_starts(counts, values);
    }
};

template <typename Kernel>
[[gnu::always_inline]] inline void calendar_selection::fill_bucket() {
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
        count = collect_keys<Kernel>(bucket, bound, base, shift);
        bucket_floor_ = bound;
    }
    const entry* const records = sort_keys<Kernel>(count, base, shift);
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

template <typename Kernel>
[[gnu::always_inline]] inline std::size_t calendar_selection::collect_keys(std::uint64_t bucket,
                                                                           double bound,
                                                                           std::uint64_t base,
                                                                           int shift) {
    std::uint32_t* const visits = visits_.data();
    const std::size_t visit_count = Kernel::datasets_in_bucket(next_bucket_, bucket, visits);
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
        for (; Kernel::whole_key_vectors && end - k >= 4; k += 4) {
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
    // by the scan just before, and are still in the caches, unless the cursors are far too: then
    // the scan of all the notes has pushed the first ones out by the time they are rewritten.
    const auto visit_at_distance = [&]<std::size_t prefetch_distance>(auto visit)
        __attribute__((always_inline)) {
        std::size_t v = 0;
        for (; v + prefetch_distance < visit_count; ++v) {
            __builtin_prefetch(&cursors[visits[v + prefetch_distance]], 1);
            if constexpr (prefetch_distance == far_prefetch_distance) {
                __builtin_prefetch(&next_buckets[visits[v + prefetch_distance]], 1);
            }
            visit(visits[v]);
        }
        for (; v < visit_count; ++v) visit(visits[v]);
    };
    // The distance as a constant of each loop: held in a register, it cost 8% at 10^5 datasets.
    const auto visit_every_dataset = [&](auto visit) __attribute__((always_inline)) {
        if (far_prefetch_) {
            visit_at_distance.template operator()<far_prefetch_distance>(visit);
        } else {
            visit_at_distance.template operator()<near_prefetch_distance>(visit);
        }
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

template <typename Kernel>
[[gnu::always_inline]] inline calendar_selection::entry* calendar_selection::sort_keys(
    std::size_t count, std::uint64_t base, int shift) {
    if (sorted_.size() < keys_.size()) sorted_.resize(keys_.size());
    if (out_of_order_.size() < keys_.size()) out_of_order_.resize(keys_.size());
    const auto before = [](const entry& a, const entry& b) {
        return calendar_steps::comes_before(a, b);
    };
    // The first bucket reaches down to 0.0 across many binades, where the bits do not spread the
    // keys evenly over the sub-buckets; it is sorted by comparisons, once per selection. Its keys
    // of 0.0, the first key of every dataset that starts there (all of them, at the start), come
    // from the visits in dataset order, which is their order, and before every other key: they
    // are moved to the front as they are, and only the other keys are sorted, unless they too
    // are in order already (as with datasets that have one key in the bucket).
    if (base == 0) {
        const entry* const collected = keys_.data();
        entry* const moved = sorted_.data();
        std::size_t zeros = 0;
        for (std::size_t i = 0; i < count; ++i) zeros += collected[i].value == 0;
        std::size_t next_zero = 0;
        std::size_t next_other = zeros;
        for (std::size_t i = 0; i < count; ++i) {
            moved[collected[i].value == 0 ? next_zero++ : next_other++] = collected[i];
        }
        entry* const others = moved + zeros;
        if (!std::is_sorted(others, moved + count, before))
            std::sort(others, moved + count, before);
        return moved;
    }
    entry* source = keys_.data();
    entry* target = sorted_.data();
    std::uint32_t* const starts = sub_bucket_counts_.data();
    const std::size_t values = sub_bucket_counts_.size();
    Kernel::counts_to_starts(starts, values);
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
            Kernel::counts_to_starts(low_starts, partition_counts_.size());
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
        flagged_count += calendar_steps::comes_before(target[i], target[i - 1]);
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
            } while (j > 0 && calendar_steps::comes_before(moving, target[j - 1]));
            target[j] = moving;
            const std::size_t moved = i - j;
            if (moved > moves_left) {
                std::sort(target, target + count, before);
                return target;
            }
            moves_left -= moved;
            ++i;
        } while (i < count && calendar_steps::comes_before(target[i], target[i - 1]));
        in_order_up_to = i;
    }
    return target;
}

}  // namespace blendindex
