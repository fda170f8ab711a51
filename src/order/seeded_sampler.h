// The seeded samples of many records at once, at a fraction of seeded_sample's cost a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "format/index_format.h"
#include "order/kernel_choice.h"
#include "order/sample_permutation.h"
#include "order/seeded_buffers.h"
#include "order/seeded_walks.h"

namespace blendindex {

// seeded_sample for many records at once, at a fraction of its cost a record. From 64 datasets on,
// with AVX-512 or AVX2 and where seeded_buffers serves the sizes, through their buffers of each
// dataset's next samples. Otherwise the round keys of each dataset's latest pass are kept, so that only a
// record of another pass derives them, and the networks of many records run side by side, so that
// their serial rounds overlap: the records of a window that share a pass together, with the pass's
// keys broadcast, where the window holds many of each pass, and each record with its own keys
// otherwise.
class seeded_sampler final {
  public:
    // For the datasets of sizes (a view, which must outlive the sampler) under seed, keeping the
    // keys of up to about expected_records datasets (fewer cost memory for nothing when only a
    // few records come). With kernel_choice::avx512 it walks the networks eight records to a
    // register, with kernel_choice::avx2 the records of a shared pass four to a register and the
    // others eight interleaved, with kernel_choice::portable all eight interleaved. Throws
    // std::bad_alloc when memory runs out.
    seeded_sampler(std::uint64_t seed, std::span<const std::uint64_t> sizes,
                   std::uint64_t expected_records, kernel_choice kernel = default_kernel());

    // Turns each record's sample index, the draw of its dataset, into the seeded sample of that
    // draw. Needs every record's dataset below sizes.size(), of a size above 0.
    void rewrite(BlendedIndexEntry* records, std::size_t count);

    ~seeded_sampler();

  private:
    // What a slot's keys are for: the dataset (no_dataset while unused, which no record names),
    // the first draw of its pass and the bits of its network's halves; and the window of records
    // that last used the keys, whose walks need them unchanged until they end, with the group of
    // that window's records that they walk. Half a cache line, which a slot never straddles.
    struct alignas(32) slot_owner final {
        std::uint64_t dataset;
        std::uint64_t first_draw;
        std::uint64_t window;
        std::uint32_t group;
        std::uint32_t half_bits;
    };
    static constexpr std::uint64_t no_dataset = ~std::uint64_t{0};
    struct window_state;

    // Out of line: most records find their keys kept.
    [[gnu::noinline]] void fill_slot(std::uint64_t slot, std::uint64_t dataset, std::uint64_t size,
                                     std::uint64_t draw);
    // The records of one window from first on, up to count of them or until a slot that the
    // window uses has to change hands; returns how many it rewrote. With each, every record walks
    // with its own keys; else the window's records walk in groups if few enough passes share it,
    // and with runs, records of the same pass one after the other take a short way in registers
    // of eight (runs needs the AVX-512 kernel).
    template <bool each, bool runs>
    std::size_t rewrite_window(BlendedIndexEntry* first, std::size_t count);
    // The window's records walked in their groups, the keys of each group broadcast to every lane.
    void walk_grouped(BlendedIndexEntry* first, std::size_t count, std::size_t group_count);
    // The window's records walked each with its own keys.
    void walk_each(BlendedIndexEntry* first, std::size_t count);

    std::uint64_t seed_;
    std::span<const std::uint64_t> sizes_;
    kernel_choice kernel_;
    // Direct-mapped by the dataset's low bits: as many slots as datasets, up to a bound, so that
    // each dataset keeps its own keys wherever that costs little memory.
    std::vector<slot_owner> owners_;
    std::vector<key_row> rows_;
    std::uint64_t slot_mask_;
    // The number of the window being gathered.
    std::uint64_t window_ = 0;
    // How many windows of a block each still walk each record with its own keys.
    std::uint64_t ungrouped_windows_ = 0;
    // Whether the latest grouped window came from one pass, as every window of a blend of one
    // dataset does but at the edges of passes.
    bool one_pass_windows_ = false;
    std::unique_ptr<window_state> state_;
    // Where the datasets are many: their buffers of samples, which then serve every record.
    std::unique_ptr<seeded_buffers> buffers_;
};

}  // namespace blendindex
