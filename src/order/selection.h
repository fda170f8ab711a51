// Proportional selection: every draw takes the dataset that has contributed the smallest fraction
// of its own samples so far, the lowest index among equals.
//
// Four strategies give the same stream, each in a file of its own: a plain scan of every fraction
// (plain_scan_selection.h); a placement of the draws of one range of fractions at a time at their
// ranks, counted in closed form, the fastest for a handful of datasets (rank_selection.h); a
// calendar that sorts the draws of one range of fractions at a time, the fastest from there on
// (calendar_selection.h); and a loser tree that finds the same minimum in log2(dataset count)
// steps, for sizes too large for the other two, with the scan below a handful of datasets
// (tournament_selection.h). The hot loop picks one once, through proportional_selection::visit,
// and then calls it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "format/index_format.h"
#include "order/calendar_selection.h"
#include "order/fraction_keys.h"
#include "order/kernel_choice.h"
#include "order/plain_scan_selection.h"
#include "order/rank_selection.h"
#include "order/tournament_selection.h"

namespace blendindex {

// The selection of one run, with its strategy chosen once by the number of datasets and by the
// largest size: the ranks up to rank_selection::most_datasets datasets, the calendar beyond, and
// where the sizes are too large for either, the scan below calendar_threshold datasets and the
// tree from there on. The kernel is passed to the strategies that have kernels of their own.
class proportional_selection final {
  public:
    // Below this many datasets a scan costs less per draw than the tree does.
    static constexpr std::size_t calendar_threshold = 6;

    // Needs a kernel that kernel_supported allows.
    explicit proportional_selection(std::span<const std::uint64_t> dataset_sizes,
                                    kernel_choice kernel = default_kernel());
    // Continues the stream after the draws counted in drawn_so_far, with the same strategy.
    proportional_selection(std::span<const std::uint64_t> dataset_sizes,
                           std::span<const std::uint64_t> drawn_so_far,
                           kernel_choice kernel = default_kernel());

    // Continues instead after the draws counted in drawn_so_far, for the same dataset_sizes, with
    // the same strategy and kernel; the calendar keeps its memory, the others start anew.
    void restart(std::span<const std::uint64_t> dataset_sizes,
                 std::span<const std::uint64_t> drawn_so_far);

    // Calls f with the chosen strategy itself, so that a loop inside f draws without dispatch.
    template <typename F>
    decltype(auto) visit(F&& f) {
        return std::visit(static_cast<F&&>(f), strategy_);
    }

    BlendedIndexEntry draw() {
        return visit([](auto& strategy) { return strategy.draw(); });
    }
    std::span<const std::uint64_t> number_sampled() const {
        return std::visit([](const auto& strategy) { return strategy.number_sampled(); },
                          strategy_);
    }

  private:
    std::variant<plain_scan_selection, tournament_selection, calendar_selection, rank_selection>
        strategy_;
    kernel_choice kernel_;
};

}  // namespace blendindex
