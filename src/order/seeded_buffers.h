// The seeded samples of records of many datasets: each dataset keeps the samples of its next draws
// in a buffer, computed ahead a run of draws at a time with the keys of their pass in every lane,
// so that a record only looks its sample up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/huge_page_allocator.h"
#include "format/index_format.h"
#include "order/kernel_choice.h"
#include "order/seeded_walks.h"

namespace blendindex {

// seeded_sample for many records at once, for sizes of at most 2^32 (whose samples fit 32 bits).
// A record whose draw its dataset's buffer holds takes its sample from there; one that it does
// not hold, the next draw past the buffer's as a cursor gives them or any other, has its
// dataset's buffer refilled from that draw on, up to the buffer's capacity or the pass's end. The
// records go in windows: the window's loop takes the samples that the buffers hold and gathers the
// refills that the others need, whose networks then run side by side, eight datasets at once, and
// the records that waited take their samples. A dataset's refills grow from a few draws to the
// capacity, so that a dataset drawn rarely costs few walks past its last draw.
class seeded_buffers final {
  public:
    // Whether the buffers serve these sizes with the kernel: every size at most 2^32, and up to
    // 32,768 datasets with AVX-512 or 131,072 with AVX2, whose walks without the buffers cost more.
    static bool serve(std::span<const std::uint64_t> sizes, kernel_choice kernel);

    // The samples each of dataset_count datasets holds: 4 MiB of them in all, a power of two from
    // 32 to 1,024 for each (and 32 each beyond 32,768 datasets).
    static std::uint32_t capacity(std::size_t dataset_count);

    // The bytes a dataset costs: its samples, the head that says which draws they are, its pass's
    // keys and where its pass starts.
    static std::size_t bytes_per_dataset(std::size_t dataset_count);

    // For the datasets of sizes (a view, which must outlive the buffers, each size at most 2^32)
    // under seed; expected_records, how many records are to come, sets the first refill of each
    // dataset. Throws std::bad_alloc when memory runs out.
    seeded_buffers(std::uint64_t seed, std::span<const std::uint64_t> sizes,
                   std::uint64_t expected_records, kernel_choice kernel);
    ~seeded_buffers();
    seeded_buffers(const seeded_buffers&) = delete;
    seeded_buffers& operator=(const seeded_buffers&) = delete;

    // As seeded_sampler::rewrite.
    void rewrite(BlendedIndexEntry* records, std::size_t count);

  private:
    // Where a dataset's pass starts and the bits of its network's halves (0 before the dataset's
    // first pass); and how many draws its next refill takes, doubling up to the capacity.
    struct pass_state final {
        std::uint64_t first_draw;
        std::uint32_t bits;
        std::uint32_t refill;
    };

    // The records from first on, up to count of them or until a dataset needs a second refill;
    // returns how many it rewrote.
    std::size_t rewrite_window(BlendedIndexEntry* first, std::size_t count);
    // Points dataset's samples at draws from draw on and adds the jobs that fill them; false, with
    // nothing changed, when the window has no room for the jobs.
    bool schedule(std::uint64_t dataset, std::uint64_t size, std::uint64_t draw);

    // Which draws a dataset's samples are: from first_held on, held of them; and the window that
    // last refilled them. Apart from the samples, so that the heads of a few thousand datasets
    // stay in the first-level cache.
    struct head final {
        std::uint64_t first_held;
        std::uint32_t held;
        std::uint32_t window;
    };

    struct samples_release final {
        std::size_t bytes;
        void operator()(std::uint32_t* samples) const noexcept;
    };

    std::uint64_t seed_;
    std::span<const std::uint64_t> sizes_;
    kernel_choice kernel_;
    std::uint32_t capacity_;
    std::vector<head, huge_page_allocator<head>> heads_;
    // capacity_ for each dataset, one after the other.
    std::unique_ptr<std::uint32_t[], samples_release> samples_;
    std::vector<pass_state, huge_page_allocator<pass_state>> passes_;
    std::vector<key_row, huge_page_allocator<key_row>> keys_;
    std::vector<refill_job> jobs_;
    std::size_t job_count_ = 0;
    std::vector<std::uint32_t> waiting_;
    std::uint32_t window_ = 0;
};

}  // namespace blendindex
