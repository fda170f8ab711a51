// The ranks: each key of a bucket put straight at its rank, counted in closed form. The fastest
// strategy for a handful of datasets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/index_format.h"
#include "order/kernel_choice.h"

namespace blendindex {

// For a handful of datasets: the keys of a bucket of fractions, as calendar_selection defines them,
// each put straight at its rank in the bucket, with no sort.
//
// A key (f, d), f = fraction_of(k, size of d), comes after exactly the keys of d below k and, of
// every other dataset e, those whose fraction is below f, or at most f when e < d (ties go to the
// lower index). So its position in the stream is k plus, for every other dataset, the number of
// its keys before f, and its rank in the bucket is that less the keys of all datasets below the
// bucket. Only the datasets with keys in the bucket count there: any other has the same number of
// keys before every key of the bucket, the number below it. The count for dataset e is
// floor(f x size of e) + 1 when the rounded product lies clear of integers (the margin argument of
// end_of_keys_below in fraction_keys.h: then no key of e is equal to f, and the count is the same
// whether ties count or not); near an integer that the sizes often make it exactly (ties_often), it
// follows from the tie; otherwise it is found with the very divisions a scan compares. The counts
// of four keys at a time are computed in one pass of vector arithmetic (of eight with AVX-512,
// and with AVX2 and FMA, in the kernels of those names), and the keys whose products fall near
// integers otherwise are fixed up after it, one by one.
class rank_selection final {
  public:
    // More datasets than this cost more in counts per key than the calendar's sort does.
    static constexpr std::size_t most_datasets = 8;
    // At most most_datasets datasets, of at most calendar_selection::largest_size samples in all.
    static bool accepts(std::span<const std::uint64_t> dataset_sizes);
    // Whether one in at most 64 keys of the placed dataset ties exactly with a key of the rival,
    // and every estimate of a count of the rival's keys that lies near an integer is that integer:
    // k s' / s = k p / q in lowest terms, an integer for every q-th key, lies at least 1 / q off
    // integers at the others, well above twice the margin of the estimates, (s' + 1) 2^-48. The
    // counts at the ties then follow from the tie alone, where the fix-up would take nearly every
    // key of equal sizes or multiples.
    static bool ties_often(std::uint64_t placed_size, std::uint64_t rival_size);
    // Needs accepts(dataset_sizes), and a kernel that kernel_supported allows. Allocates O(bucket)
    // memory (std::bad_alloc when that fails) and keeps no view of dataset_sizes.
    explicit rank_selection(std::span<const std::uint64_t> dataset_sizes,
                            kernel_choice kernel = default_kernel());
    // Continues the stream after the draws counted in drawn_so_far, as calendar_selection's
    // constructor of the same form does; empty drawn_so_far means no draws yet. keys_per_bucket
    // (at least 1) only changes the speed and the memory.
    rank_selection(std::span<const std::uint64_t> dataset_sizes,
                   std::span<const std::uint64_t> drawn_so_far,
                   kernel_choice kernel = default_kernel());
    rank_selection(std::span<const std::uint64_t> dataset_sizes,
                   std::span<const std::uint64_t> drawn_so_far, std::uint64_t keys_per_bucket,
                   kernel_choice kernel = default_kernel());

    // The next record, the same as plain_scan_selection::draw would give.
    BlendedIndexEntry draw() {
        if (next_ == ready_end_) [[unlikely]]
            fill_next_bucket();
        return *next_++;
    }
    // The next count records, the same as count calls of draw would give.
    void draw_many(BlendedIndexEntry* out, std::size_t count);

    // The draws of every dataset so far; costs O(bucket) in the middle of a bucket.
    std::span<const std::uint64_t> number_sampled() const;

  private:
    friend struct selection_probe;  // tests read how many keys the fix-up counted

    // Places the records of the next bucket that has any, and points next_ at them.
    void fill_next_bucket();

    std::size_t dataset_count_;
    // The arrays are zeroed beyond the dataset count, so that a selection moved into another (a
    // cursor's seek) copies no indeterminate values.
    std::uint64_t sizes_[most_datasets] = {};
    // The keys of each dataset in the buckets filled so far.
    std::uint64_t walked_[most_datasets] = {};
    // For each placed dataset and rival, ties_often of their sizes.
    bool ties_often_[most_datasets][most_datasets] = {};
    std::uint64_t bucket_count_;
    std::uint64_t buckets_filled_ = 0;
    std::uint64_t keys_fixed_up_ = 0;  // counted one by one for a product near an integer
    kernel_choice kernel_;
    mutable std::vector<std::uint64_t> drawn_;  // what number_sampled() returns
    std::vector<BlendedIndexEntry> records_;    // of the bucket, in order
    const BlendedIndexEntry* next_ = nullptr;
    const BlendedIndexEntry* ready_end_ = nullptr;
};

}  // namespace blendindex
