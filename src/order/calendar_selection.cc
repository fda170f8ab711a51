#include "order/calendar_selection.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "base/wide_uint.h"
#include "order/calendar_bucket.h"

namespace blendindex {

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
//
// Beyond far_datasets, where that quarter is the larger, smaller buckets, of at least an eighth of
// a key per dataset, are taken where they give all but a few datasets (one in few_per_dataset) at
// most one key in a bucket: a visit of one key finds no end, where visits of more cost several
// times as much even when they are only a few per cent (8% of a million log-spread datasets above
// the bucket count cost 17%, and at 100,000 datasets 16%).
constexpr std::size_t far_datasets = std::size_t{1} << 16;
constexpr std::size_t few_per_dataset = 1024;

std::uint64_t default_keys_per_bucket(std::span<const std::uint64_t> dataset_sizes) {
    const std::size_t datasets = dataset_sizes.size();
    const std::uint64_t near = std::max<std::uint64_t>(16384, datasets / 4);
    if (datasets <= far_datasets) return near;
    // The (few + 1)-th largest size, which every other dataset's is at most: the sizes above a
    // threshold gathered, and cut back to the few + 1 largest whenever they fill their room,
    // the threshold rising to the smallest of those. A size at the threshold cannot change
    // which value that is, so the gathering skips it; each pass of the cut costs the room, and
    // the passes are few, where a heap cost a step of log(few) a size for sizes that rise.
    const std::size_t kept = datasets / few_per_dataset + 1;
    std::vector<std::uint64_t> largest;
    largest.reserve(4 * kept);
    const auto cut = [&] {
        std::nth_element(largest.begin(), largest.begin() + static_cast<std::ptrdiff_t>(kept - 1),
                         largest.end(), std::greater<>());
        largest.resize(kept);
    };
    std::uint64_t threshold = 0;
    wide_uint total = 0;
    for (const std::uint64_t size : dataset_sizes) {
        total += size;
        if (size <= threshold && largest.size() >= kept) continue;
        largest.push_back(size);
        if (largest.size() == largest.capacity()) {
            cut();
            threshold = *std::min_element(largest.begin(), largest.end());
        }
    }
    cut();
    const std::uint64_t kth_largest = largest[kept - 1];
    const wide_uint one_key_each = total / (wide_uint{kth_largest} + 1);
    if (one_key_each < datasets / 8) return near;
    return static_cast<std::uint64_t>(std::min<wide_uint>(one_key_each, near));
}

}  // namespace

calendar_selection::calendar_selection(std::span<const std::uint64_t> dataset_sizes,
                                       kernel_choice kernel)
    : calendar_selection(dataset_sizes, {}, default_keys_per_bucket(dataset_sizes), kernel) {}

calendar_selection::calendar_selection(std::span<const std::uint64_t> dataset_sizes,
                                       std::uint64_t keys_per_bucket, kernel_choice kernel)
    : calendar_selection(dataset_sizes, {}, keys_per_bucket, kernel) {}

calendar_selection::calendar_selection(std::span<const std::uint64_t> dataset_sizes,
                                       std::span<const std::uint64_t> drawn_so_far,
                                       kernel_choice kernel)
    : calendar_selection(dataset_sizes, drawn_so_far, default_keys_per_bucket(dataset_sizes),
                         kernel) {}

calendar_selection::calendar_selection(std::span<const std::uint64_t> dataset_sizes,
                                       std::span<const std::uint64_t> drawn_so_far,
                                       std::uint64_t keys_per_bucket, kernel_choice kernel,
                                       visit_kind visits)
    : drawn_(dataset_sizes.size()),
      cursors_(dataset_sizes.size()),
      next_bucket_(dataset_sizes.size(), no_bucket),
      visits_(dataset_sizes.size() + 3),
      sample_bits_(sample_bits(dataset_sizes.size())),
      sample_mask_((std::uint64_t{1} << sample_bits_) - 1),
      kernel_(kernel),
      far_prefetch_(dataset_sizes.size() * sizeof(cursor) > far_cursor_bytes) {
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
    if (visits != visit_kind::chosen) two_key_visits_ = visits == visit_kind::two_keys;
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
    restart(dataset_sizes, drawn_so_far);
}

void calendar_selection::restart(std::span<const std::uint64_t> dataset_sizes,
                                 std::span<const std::uint64_t> drawn_so_far) {
    // From the start, every dataset with samples is in the first bucket; an empty one is never
    // drawn. From given counts, each dataset waits in the bucket of its next key, and the buckets
    // before the first of those hold no keys left, so filling starts there. Every field of every
    // cursor is written, so that a restart leaves nothing of the run before.
    std::uint64_t first_bucket = no_bucket;
    const double buckets = small_to_double(bucket_count_);
    for (std::size_t d = 0; d < dataset_sizes.size(); ++d) {
        const std::uint64_t drawn = drawn_before(drawn_so_far, d);
        if (drawn >= dataset_sizes[d]) {
            cursors_[d] = {0.0, 0, 0.0, drawn};
            next_bucket_[d] = no_bucket;
            continue;
        }
        const double size = small_to_double(dataset_sizes[d]);
        // 0 / size is 0.0: no division for a dataset not drawn yet.
        const double next = drawn == 0 ? 0.0 : small_to_double(drawn) / size;
        cursors_[d] = {next, dataset_sizes[d], buckets / size, drawn};
        next_bucket_[d] = drawn == 0 ? 0 : bucket_of(next, 0);
        first_bucket = std::min(first_bucket, next_bucket_[d]);
    }
    buckets_filled_ = 0;
    bucket_floor_ = 0.0;
    if (first_bucket != no_bucket && first_bucket > 0) {
        buckets_filled_ = first_bucket;
        bucket_floor_ = small_to_double(first_bucket) / small_to_double(bucket_count_);
    }
    next_ = nullptr;
    ready_end_ = nullptr;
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
#if BLENDINDEX_X86_KERNELS
        if (kernel_ != kernel_choice::portable) {
            records_of_avx2(next_, out, taken);
        } else
#endif
        {
            for (std::size_t i = 0; i < taken; ++i) out[i] = record_of(next_[i]);
        }
        next_ += taken;
        out += taken;
        count -= taken;
    }
}

void calendar_selection::fill_next_bucket_portable() { fill_bucket<portable_calendar_kernel>(); }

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

}  // namespace blendindex
