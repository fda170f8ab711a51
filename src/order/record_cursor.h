// A cursor over the blended order: opened at any position, it hands out the records from there
// into the caller's memory, as many as asked for at a time, at the selection's own cost per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/diagnostics.h"
#include "format/index_format.h"
#include "order/seeded_sampler.h"
#include "order/seek.h"
#include "order/selection.h"

namespace blendindex {

class record_cursor final {
  public:
    // The failures have no step message: too_large for sizes that add up to more than 2^64 - 1,
    // invalid_argument for a stop beyond the last record or a position beyond the stop.
    struct opened final {
        std::unique_ptr<record_cursor> cursor;  // null on a failure
        std::optional<failure> error;
    };
    // A cursor at position of the order of dataset_sizes (which it copies), ending before stop,
    // by default the sum of the sizes. With a seed, each record's sample index becomes the seeded
    // sample it stands for (see seeded_sample) in a dataset of sample_sizes[d] samples (by
    // default dataset_sizes: the order of a blend draws its counts from datasets of other
    // sizes); without one the records are the stream's own. Costs a seek (see counts_before).
    // Throws std::bad_alloc when memory runs out, and nothing else.
    static opened open(std::span<const std::uint64_t> dataset_sizes, std::uint64_t position,
                       std::optional<std::uint64_t> stop = std::nullopt,
                       std::optional<std::uint64_t> seed = std::nullopt,
                       std::span<const std::uint64_t> sample_sizes = {});

    record_cursor(const record_cursor&) = delete;
    record_cursor& operator=(const record_cursor&) = delete;

    struct filled final {
        std::size_t written;
        std::optional<failure> error;  // out_of_memory, with no step message and no cause
    };
    // Writes the next min(capacity, stop - position) records to out and moves past them; 0 at
    // the stop. A fill that fails (only for want of memory) writes nothing that counts, and leaves
    // the cursor failing.
    filled fill(BlendedIndexEntry* out, std::size_t capacity) noexcept;

    // Moves the cursor to position, at most the stop, as an opening there with the same sizes,
    // seed and stop would set it, in the memory it holds (its selection's, and its seek's from the
    // last time): with many datasets that saves most of an opening's cost, which goes to taking
    // fresh pages from the system. invalid_argument for a position beyond the stop, which changes
    // nothing; out_of_memory leaves the cursor failing until a seek succeeds. The seek's arrays
    // (about 8 bytes a dataset, more where many datasets stay between its bounds) stay with the
    // cursor for the next one.
    std::optional<failure> seek(std::uint64_t position) noexcept;

    // The position of the next record that fill would write.
    std::uint64_t position() const { return position_; }
    // Each dataset's records before position(), as the selection counts them; O(datasets).
    std::span<const std::uint64_t> number_sampled() const { return selection_.number_sampled(); }
    std::uint64_t stop() const { return stop_; }

  private:
    record_cursor(std::span<const std::uint64_t> dataset_sizes, std::uint64_t position,
                  std::uint64_t stop, std::optional<std::uint64_t> seed,
                  std::span<const std::uint64_t> sample_sizes);

    // The selections keep a view of the sizes: these, which live as long as the cursor.
    const std::vector<std::uint64_t> sizes_;
    // Kept from one seek to the next, and empty until the first: an opening's counts are freed
    // once the selection holds them, so that a cursor that never seeks holds no more.
    seek_memory seek_memory_;
    proportional_selection selection_;
    std::uint64_t position_;
    const std::uint64_t stop_;
    const std::vector<std::uint64_t> sample_sizes_;  // for the seed
    // With a seed, what turns the drawn records into seeded samples, over sample_sizes_.
    std::optional<seeded_sampler> sampler_;
    bool failed_ = false;
};

}  // namespace blendindex
