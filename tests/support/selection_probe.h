// What tests read of the selections' state, which the production classes keep private. It only
// reads: what a test chooses (the kernel, the kind of the calendar's visits) is passed in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "order/calendar_selection.h"
#include "order/rank_selection.h"

namespace blendindex {

struct selection_probe final {
    // The keys whose ranks were counted one by one, by the divisions of the scan.
    static std::uint64_t keys_fixed_up(const rank_selection& selection) {
        return selection.keys_fixed_up_;
    }

    // Whether the calendar's visits take two keys at a time.
    static bool makes_two_key_visits(const calendar_selection& selection) {
        return selection.two_key_visits_;
    }

    // The number of buckets; bucket b holds the keys from fraction_of(b, bucket_count) up to
    // fraction_of(b + 1, bucket_count).
    static std::uint64_t bucket_count(const calendar_selection& selection) {
        return selection.bucket_count_;
    }

    // The room the calendar makes for the keys that visit_count datasets have in the bucket
    // [floor, bound).
    static std::size_t most_keys_in_bucket(const calendar_selection& selection, double floor,
                                           double bound, std::size_t visit_count) {
        return selection.most_keys_in_bucket(floor, bound, visit_count);
    }
};

}  // namespace blendindex
