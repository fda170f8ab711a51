// The calendar: the records in order of their keys, a bucket of keys at a time, sorted with about
// one key per sub-bucket. The fastest strategy from a handful of datasets on.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/huge_page_allocator.h"
#include "format/index_format.h"
#include "order/fraction_keys.h"
#include "order/kernel_choice.h"

namespace blendindex {

// Takes the records in order of their keys, a bucket of keys at a time.
//
// Why this gives the scan's stream: the k-th draw of dataset d (k = 0 .. size - 1) happens when
// its fraction is fraction_of(k, size), so give that draw the key (fraction_of(k, size), d). A
// dataset's keys increase with k, because the conversions are exact (size <= largest_size) and a
// correctly rounded division is monotone in its numerator (and the quotients differ by at least
// 1 / size >= 2^-52, more than the spacing of doubles below 1). Then every draw of the scan takes
// the smallest (fraction, index) among the next keys of the datasets with samples left: a finished
// dataset's fraction is size / size = 1.0 exactly, while every key is at most
// fraction_of(size - 1, size) <= 1 - 2^-52 < 1, so a finished dataset never wins while another has
// samples left, and the caller stops drawing when none has; an empty dataset starts at infinity
// and has no keys. That is a merge of the datasets' key sequences, whose output is every key
// sorted by (fraction, index); no two keys are equal, as a dataset's own keys differ. Sorting the
// keys of a range of fractions at a time gives the same order, as long as the ranges follow each
// other and together cover every key.
//
// The ranges are the buckets [bound(b - 1), bound(b)) for b = 0 .. bucket count - 1, with
// bound(-1) = 0.0 and bound(b) = fraction_of(b + 1, bucket count), which grows with b and ends at
// exactly 1.0. A dataset's keys in a bucket are k = walked .. end - 1, where walked counts its keys
// in the buckets before and end is the first k at or after walked with k = size or
// fraction_of(k, size) >= bound. Because the keys increase, end follows from the rounded product
// bound x size: when that product lies clear of integers by a margin that covers every rounding
// involved, end is its floor plus one (see end_of_keys_below); otherwise an estimate is moved until
// fraction_of(end - 1, size) < bound <= fraction_of(end, size), computing the very doubles the scan
// would compare. Only the datasets with keys in a bucket are visited: each notes the bucket of its
// next key, found the same two ways from k x (bucket count / size) (see bucket_of_key), and a scan
// of those notes, four at a time where the processor has AVX2, picks the datasets of a bucket, in
// dataset order. That order matters to the sort below: keys tied across datasets (k / size equal,
// 1/2 for every even size) are collected, and scattered, already in order.
//
// With many datasets most visits take one key or two, and which of them no branch predictor can
// guess when the sizes vary. A dataset smaller than the bucket count has at most one key in a
// bucket, and one below twice the bucket count at most two (see the constructor), so there are two
// kinds of visit, which collect the same keys. One takes the single key of a dataset below the
// first limit with no estimate of its end, and any other dataset the general way. The other makes
// the next two keys of every dataset with one division of two lanes, keeps the second only when it
// is below the bound, and goes the general way only for the datasets above the second limit that
// have more. The second kind costs a key and a count more per visit, so a calendar makes it only
// where datasets between the limits make a good share of the visits.
//
// The sort of a bucket is a counting sort on the top bits of the distance of the fraction's bits
// from the bucket's lower bound, with about one key per value of those bits, counted while the keys
// are collected; a scatter by them; and an insertion sort by the whole key (fraction, index) that
// puts the few keys that share a value in order, visiting only the keys found below the key before
// them. Bits of non-negative doubles order as their values do, so keys with smaller top bits are
// smaller. Should the insertion sort move keys far more often than that (many tied keys that land
// next to other keys), a comparison sort of the whole key finishes the job; the first bucket,
// which spans many binades where the top bits do not spread the keys, is sorted that way from the
// start.
//
// A sorted key is its record: the key carries its dataset and k. A bucket holds enough keys to stay
// in the second-level cache, or a quarter as many as there are datasets, which keeps the scan of
// the notes short; beyond 65,536 datasets fewer, down to an eighth, where that leaves all but a
// few datasets one key a bucket (see default_keys_per_bucket). Memory is O(datasets) whatever the
// sizes add up to.
class calendar_selection final {
  public:
    // Sizes above this can give keys that are not monotone, or a last key that rounds to 1.0.
    static constexpr std::uint64_t largest_size = largest_keyed_size;
    // More datasets than this are not numbered by the visits' 32-bit indices.
    static constexpr std::size_t most_datasets = std::size_t{1} << 28;
    // Whether there are at most most_datasets and every size is at most largest_size and at most
    // 2^sample_bits: the keys below a size must fit beside the dataset's number in a key (2^36 or
    // more).
    static bool accepts(std::span<const std::uint64_t> dataset_sizes);

    // Needs accepts(dataset_sizes), and a kernel that kernel_supported allows (the calendar runs
    // its AVX2 kernel for avx512). Allocates O(dataset_sizes.size()) memory (std::bad_alloc when
    // that fails) and keeps no view of dataset_sizes.
    explicit calendar_selection(std::span<const std::uint64_t> dataset_sizes,
                                kernel_choice kernel = default_kernel());
    // As above, with buckets that hold about keys_per_bucket keys each (at least 1), which only
    // changes the speed and the memory.
    calendar_selection(std::span<const std::uint64_t> dataset_sizes, std::uint64_t keys_per_bucket,
                       kernel_choice kernel = default_kernel());
    // Continues the stream after the draws counted in drawn_so_far, which must be the counts of
    // some position of the stream (see counts_before in order/seek.h): the datasets' next keys are
    // then the smallest ones left, and the buckets before the first of them are skipped, so the
    // records after that position cost what they would from the start. Empty drawn_so_far means
    // no draws yet.
    calendar_selection(std::span<const std::uint64_t> dataset_sizes,
                       std::span<const std::uint64_t> drawn_so_far,
                       kernel_choice kernel = default_kernel());
    // The kinds of visit (see above): the one the sizes make cheaper, or either one, which
    // collect the same keys.
    enum class visit_kind : std::uint8_t { chosen, one_key, two_keys };
    calendar_selection(std::span<const std::uint64_t> dataset_sizes,
                       std::span<const std::uint64_t> drawn_so_far, std::uint64_t keys_per_bucket,
                       kernel_choice kernel = default_kernel(),
                       visit_kind visits = visit_kind::chosen);

    // Continues after the draws counted in drawn_so_far (from the start where it is empty), for
    // the same dataset_sizes, in the memory this selection holds: sets the cursors, the notes and
    // the first bucket to fill. The constructors end with it.
    void restart(std::span<const std::uint64_t> dataset_sizes,
                 std::span<const std::uint64_t> drawn_so_far);

    // The next record, the same as plain_scan_selection::draw would give.
    BlendedIndexEntry draw() {
        if (next_ == ready_end_) [[unlikely]]
            fill_next_bucket();
        return record_of(*next_++);
    }
    // The next count records, the same as count calls of draw would give.
    void draw_many(BlendedIndexEntry* out, std::size_t count);

    // The draws of every dataset so far. Costs O(datasets), and O(bucket) more between the first
    // and the last draw of a bucket.
    std::span<const std::uint64_t> number_sampled() const;

  private:
    // Tests read the kind of visit, the bucket count and the room made for a bucket's keys.
    friend struct selection_probe;

    // A key, with the bits of the fraction as its value: they order as the fraction does. Its
    // dataset field holds the dataset above its low sample_bits_ bits, which hold k; so (value,
    // dataset field) orders keys as (fraction, dataset) does, as a dataset's own keys differ in
    // value.
    struct entry {
        std::uint64_t dataset;
        std::uint64_t value;
    };
    // The bits of a key's dataset field below the dataset's number, for this many datasets: at most
    // 52, since no size is larger than largest_size.
    static int sample_bits(std::size_t datasets);
    // A dataset, all that a visit reads and writes, in one line of the caches, which with many
    // datasets each visit misses. next_fraction is fraction_of(walked, size), the dataset's next
    // key, where it has keys left.
    struct alignas(32) cursor {
        double next_fraction;
        std::uint64_t size;
        // bucket count / size: k x buckets_per_key is within two roundings of k x bucket count
        // / size, which tells the bucket of key k without the division (see bucket_of_key).
        double buckets_per_key;
        std::uint64_t walked;  // keys collected into buckets so far
    };
    // The bucket of a dataset with no keys left.
    static constexpr std::uint64_t no_bucket = ~std::uint64_t{0};

    // Collects and sorts the keys of the next bucket that has any, and points next_ at its keys,
    // with the kernel that kernel_ names: fill_bucket, inlined into each kernel with the functions
    // it calls (see calendar_bucket.h).
    void fill_next_bucket() {
#if BLENDINDEX_X86_KERNELS
        if (kernel_ != kernel_choice::portable) {
            fill_next_bucket_avx2();
            return;
        }
#endif
        fill_next_bucket_portable();
    }
    void fill_next_bucket_portable();
#if BLENDINDEX_X86_KERNELS
    void fill_next_bucket_avx2();  // in calendar_kernel_avx2.cc
#endif
    // Kernel is portable_calendar_kernel or the AVX2 one: the few steps that differ between them
    // (see calendar_bucket.h).
    template <typename Kernel>
    void fill_bucket();
    // Appends the keys of bucket, below bound, of every dataset whose next key is in it to keys_,
    // counting their sub-bucket values (the bits above shift of their distance from base), and
    // notes the bucket of each one's next key. Returns the number of keys. The visits are of the
    // kind two_key_visits_ says.
    template <typename Kernel>
    std::size_t collect_keys(std::uint64_t bucket, double bound, std::uint64_t base, int shift);
    // An upper bound on the keys that visit_count datasets have in the bucket [floor, bound): the
    // room made for the keys a bucket collects.
    std::size_t most_keys_in_bucket(double floor, double bound, std::size_t visit_count) const;
    // The first bucket at or after from whose bound is above fraction, which is below 1.0.
    std::uint64_t bucket_of(double fraction, std::uint64_t from) const;
    // The same for key k of the dataset of c, whose fraction is fraction.
    std::uint64_t bucket_of_key(std::uint64_t k, double fraction, const cursor& c,
                                std::uint64_t from) const;
    // Sorts the count keys of keys_ by (value, dataset), from the sub-bucket counts (or the
    // partition counts, when the scatter takes two passes); returns where the sorted keys are, in
    // sorted_ or in keys_.
    template <typename Kernel>
    entry* sort_keys(std::size_t count, std::uint64_t base, int shift);
    // The record of a sorted key, made as the record is handed out.
    BlendedIndexEntry record_of(const entry& key) const {
        return {key.dataset >> sample_bits_, key.dataset & sample_mask_};
    }

#if BLENDINDEX_X86_KERNELS
    // The records of count sorted keys, with AVX2 (in calendar_kernel_avx2.cc).
    void records_of_avx2(const entry* keys, BlendedIndexEntry* out, std::size_t count) const;
#endif

    // How many visits ahead a visit's cursor is fetched: 64 where the cursors fit in the
    // last-level cache, which covers its wait where 32 did not; 96 where they are larger and
    // come from memory, beyond far_cursor_bytes, where 64 visits were too short a time and 128
    // too many lines in flight.
    static constexpr std::size_t near_prefetch_distance = 64;
    static constexpr std::size_t far_prefetch_distance = 96;
    static constexpr std::size_t far_cursor_bytes = std::size_t{16} << 20;
    // Whether more than this many moves per key end the insertion sort.
    static constexpr std::size_t insertion_moves_per_key = 8;
    // Sub-buckets of up to 2^largest_scatter_bits keys are scattered in one pass: their counts fit
    // in the second-level cache, and a pass costs less than two even where the keys do not (12-14%
    // at a million datasets, whether on huge pages or not).
    static constexpr int largest_scatter_bits = 18;
    // Otherwise partitions of 2^partition_bits sub-buckets each are scattered again.
    static constexpr int partition_bits = 12;

    // The arrays that grow with the datasets, on huge pages where they are large.
    template <typename T>
    using large_array = std::vector<T, huge_page_allocator<T>>;

    mutable std::vector<std::uint64_t> drawn_;  // what number_sampled() returns
    large_array<cursor> cursors_;               // per dataset; those of empty ones hold only walked
    large_array<std::uint64_t> next_bucket_;    // per dataset, the bucket of its next key
    large_array<std::uint32_t> visits_;  // the datasets with keys in the bucket, and room for 3
    int sample_bits_;
    std::uint64_t sample_mask_;
    std::uint64_t bucket_count_;
    std::uint64_t buckets_filled_ = 0;
    kernel_choice kernel_;
    double bucket_floor_ = 0.0;  // the bound below the next bucket's keys
    double size_sum_ = 0.0;      // of every dataset's size
    int sub_bucket_bits_;        // log2 of the number of sub-buckets
    int split_bits_;             // the low bits of a sub-bucket left to a second pass, or 0
    large_array<entry> keys_;    // in the order they were collected
    large_array<entry> sorted_;  // the keys of the bucket in order
    large_array<std::uint32_t> out_of_order_;       // where sorted_ has keys below the key before
    std::vector<std::uint32_t> sub_bucket_counts_;  // of sub-buckets, or of partitions
    std::vector<std::uint32_t> partition_counts_;   // of the sub-buckets of one partition
    // Sizes below one_key_limit_ have at most one key in any bucket, and below two_key_limit_ at
    // most two.
    double one_key_limit_ = 0.0;
    double two_key_limit_ = 0.0;
    bool two_key_visits_ = false;  // the kind of visit, see above
    bool far_prefetch_;            // whether the cursors are beyond far_cursor_bytes
    const entry* next_ = nullptr;
    const entry* ready_end_ = nullptr;
};

}  // namespace blendindex
