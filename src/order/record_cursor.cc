#include "order/record_cursor.h"

#include <algorithm>
#include <new>
#include <optional>

#include "order/draw_records.h"
#include "order/seek.h"

namespace blendindex {

namespace {

failure refused(failure_kind kind, const char* cause) {
    return failure{kind, std::string_view(), cause};
}

// No memory is needed to say that memory ran out: the cause is left empty for the reporter's
// fixed text.
failure out_of_memory() noexcept { return failure{failure_kind::out_of_memory, {}, {}}; }

const std::vector<std::uint64_t>& counts_at(seek_memory& memory,
                                            std::span<const std::uint64_t> dataset_sizes,
                                            std::uint64_t position) {
    seek_counts(memory, dataset_sizes, position);
    return memory.counts;
}

}  // namespace

record_cursor::opened record_cursor::open(std::span<const std::uint64_t> dataset_sizes,
                                          std::uint64_t position, std::optional<std::uint64_t> stop,
                                          std::optional<std::uint64_t> seed,
                                          std::span<const std::uint64_t> sample_sizes) {
    const std::optional<std::uint64_t> total = checked_total_count(dataset_sizes);
    if (!total) {
        return {nullptr, refused(failure_kind::too_large,
                                 "the dataset sizes add up to more than 2^64 - 1")};
    }
    const std::uint64_t end = stop.value_or(*total);
    if (end > *total) {
        return {nullptr, refused(failure_kind::invalid_argument, "stop is beyond the last record")};
    }
    if (position > end) {
        return {nullptr, refused(failure_kind::invalid_argument, "position is beyond the stop")};
    }
    // The constructor is private, so make_unique cannot call it.
    return {std::unique_ptr<record_cursor>(
                new record_cursor(dataset_sizes, position, end, seed,
                                  sample_sizes.empty() ? dataset_sizes : sample_sizes)),
            std::nullopt};
}

record_cursor::record_cursor(std::span<const std::uint64_t> dataset_sizes, std::uint64_t position,
                             std::uint64_t stop, std::optional<std::uint64_t> seed,
                             std::span<const std::uint64_t> sample_sizes)
    : sizes_(dataset_sizes.begin(), dataset_sizes.end()),
      selection_(sizes_, counts_before(sizes_, position)),
      position_(position),
      stop_(stop),
      sample_sizes_(seed ? std::vector<std::uint64_t>(sample_sizes.begin(), sample_sizes.end())
                         : std::vector<std::uint64_t>()) {
    if (seed) sampler_.emplace(*seed, sample_sizes_, stop - position);
}

std::optional<failure> record_cursor::seek(std::uint64_t position) noexcept {
    if (position > stop_) {
        return refused(failure_kind::invalid_argument, "position is beyond the stop");
    }
    try {
        // Failing until the selection stands at the new position: a lack of memory may stop its
        // restart halfway. The sampler's keys hold for any position.
        failed_ = true;
        selection_.restart(sizes_, counts_at(seek_memory_, sizes_, position));
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    position_ = position;
    failed_ = false;
    return std::nullopt;
}

record_cursor::filled record_cursor::fill(BlendedIndexEntry* out, std::size_t capacity) noexcept {
    if (failed_) return {0, out_of_memory()};
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, stop_ - position_));
    if (count == 0) return {0, std::nullopt};
    try {
        // The calendar may grow its arrays for a bucket fuller than it planned for.
        selection_.visit([&](auto& strategy) {
            counted_steps steps(count);
            memory_sink sink(out, count);
            (void)draw_into(strategy, steps, sink);
        });
    } catch (const std::bad_alloc&) {
        // The selection may have stopped halfway through a bucket, with no way to go on.
        failed_ = true;
        return {0, out_of_memory()};
    }
    if (sampler_) sampler_->rewrite(out, count);
    position_ += count;
    return {count, std::nullopt};
}

}  // namespace blendindex
