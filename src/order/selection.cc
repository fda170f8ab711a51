/*
 * Picks a selection strategy from the dataset sizes alone, builds it at the draw counts given, and
 * on a restart reuses a calendar in place or builds the strategy anew.
 */
#include "order/selection.h"

namespace blendindex {
namespace {

std::variant<plain_scan_selection, tournament_selection, calendar_selection, rank_selection>
chosen_strategy(std::span<const std::uint64_t> dataset_sizes,
                std::span<const std::uint64_t> drawn_so_far, kernel_choice kernel) {
    // An empty list skips this test and, with 0 datasets, ends in the scan below.
    if (!dataset_sizes.empty() && rank_selection::accepts(dataset_sizes)) {
        return rank_selection(dataset_sizes, drawn_so_far, kernel);
    }
    // Tested before the calendar, so 5 datasets that the ranks refuse are scanned even if the
    // calendar would accept them.
    if (dataset_sizes.size() < proportional_selection::calendar_threshold) {
        return plain_scan_selection(dataset_sizes, drawn_so_far);
    }
    if (calendar_selection::accepts(dataset_sizes)) {
        return calendar_selection(dataset_sizes, drawn_so_far, kernel);
    }
    return tournament_selection(dataset_sizes, drawn_so_far);
}

}  // namespace

// Uses the parameter, as strategy_ is declared before kernel_ and so initialized first.
proportional_selection::proportional_selection(std::span<const std::uint64_t> dataset_sizes,
                                               kernel_choice kernel)
    : strategy_(chosen_strategy(dataset_sizes, {}, kernel)), kernel_(kernel) {}

proportional_selection::proportional_selection(std::span<const std::uint64_t> dataset_sizes,
                                               std::span<const std::uint64_t> drawn_so_far,
                                               kernel_choice kernel)
    : strategy_(chosen_strategy(dataset_sizes, drawn_so_far, kernel)), kernel_(kernel) {}

void proportional_selection::restart(std::span<const std::uint64_t> dataset_sizes,
                                     std::span<const std::uint64_t> drawn_so_far) {
    // The choice is not made again here, so other sizes could leave a calendar that does not
    // accept them.
    if (calendar_selection* calendar = std::get_if<calendar_selection>(&strategy_)) {
        calendar->restart(dataset_sizes, drawn_so_far);
        return;
    }
    strategy_ = chosen_strategy(dataset_sizes, drawn_so_far, kernel_);
}

}  // namespace blendindex
