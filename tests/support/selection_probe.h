// What tests change in the selections, which the production classes keep private.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "order/selection.h"

namespace blendindex {

struct selection_probe final {
    // Makes the ranks run kernel from now on, so that tests run every kernel on processors that
    // would take the widest one. Needs a processor that runs kernel.
    static void use_kernel(rank_selection& selection, rank_kernel kernel) {
        selection.kernel_ = kernel;
    }
    // Every rank kernel this processor runs.
    static std::vector<rank_kernel> rank_kernels_here() {
        std::vector<rank_kernel> kernels{rank_kernel::baseline};
        if (wide_kernel_available()) kernels.push_back(rank_kernel::avx2);
        if (widest_rank_kernel() == rank_kernel::avx512) kernels.push_back(rank_kernel::avx512);
        return kernels;
    }
    // Makes the calendar run its baseline kernel from now on, so that tests run it on processors
    // that would take the AVX2 one.
    static void use_baseline_kernel(calendar_selection& selection) {
        selection.wide_kernel_ = false;
    }

    // The keys whose ranks were counted one by one, by the divisions of the scan.
    static std::uint64_t keys_fixed_up(const rank_selection& selection) {
        return selection.keys_fixed_up_;
    }

    // The kind of visit the calendar chose for its sizes, and a way to make it take the other.
    static bool makes_two_key_visits(const calendar_selection& selection) {
        return selection.two_key_visits_;
    }
    static void use_two_key_visits(calendar_selection& selection, bool two_keys) {
        selection.two_key_visits_ = two_keys;
    }

    // Fills the selection's buckets in turn until they have handed out at least records keys, and
    // returns how many held more keys than most_keys_in_bucket allows for the datasets in them.
    static std::size_t buckets_past_their_room(calendar_selection& selection,
                                               std::uint64_t records) {
        std::size_t past = 0;
        for (std::uint64_t handed_out = 0;
             handed_out < records && selection.buckets_filled_ < selection.bucket_count_;) {
            selection.fill_next_bucket();
            const std::size_t count = selection.ready_end_ - selection.next_;
            if (count == 0) break;
            const std::uint64_t bucket = selection.buckets_filled_ - 1;
            std::set<std::uint64_t> datasets;
            for (const auto* key = selection.next_; key != selection.ready_end_; ++key) {
                datasets.insert(key->dataset >> selection.sample_bits_);
            }
            const double floor = fraction_of(bucket, selection.bucket_count_);
            const double bound = fraction_of(bucket + 1, selection.bucket_count_);
            past += count > selection.most_keys_in_bucket(floor, bound, datasets.size());
            handed_out += count;
            selection.next_ = selection.ready_end_;
        }
        return past;
    }
};

}  // namespace blendindex
