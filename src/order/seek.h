// Seeking into the blended order: how many records each dataset has contributed before a given
// position, found without drawing them.
//
// The order is every key (fraction_of(k, size), dataset) with k < size, sorted (see
// calendar_selection), so the first p records hold, of each dataset, its keys below the p-th
// smallest key. That key's fraction f is found by bisection on the bits of a double bound t:
// below(t), the number of keys with a fraction below t, is a sum of keys_below over the datasets,
// which costs O(datasets) and grows with t; f is the largest double with below(f) <= p. The
// datasets whose key equals f exactly then fall before or after p by their index, the lower
// first, as the scan breaks ties. A first guess of f from p / total, and then guesses from the
// line through the bounds so far, each a pass that counts eight datasets at a time (see
// key_counts.h), narrow the bounds while each more than halves the keys between them; a guess
// that misses narrows the other side instead, and where they stall, the simplest fraction k / q
// between the bounds, a key that all sizes divisible by q share, is tried once. The bisection's
// steps then go over only the datasets that still have a key between its bounds, kept as columns
// that the same kernel counts, about half as many at each step, and once each of those has
// exactly one key there a selection among those keys ends it. A seek costs a few passes over the
// sizes and O(datasets) memory, whatever the position (more steps where many sizes share their
// keys, as all even sizes share 1/2).
//
// Empty datasets have no keys and are never drawn, as in every strategy. Sizes above 2^52 give
// fractions that several draws can share, and a last fraction that can round to 1.0, where a
// finished dataset of a lower index wins the tie and is drawn again, as in the scan. The
// fractions of a dataset still never decrease, so the same bisection finds the fraction of the
// p-th record, and the draws that share it go to the lower datasets first: O(datasets x 64 x 15)
// divisions for any position (microseconds for a few datasets), where drawing the first p records
// through the loser tree took O(p log datasets).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "order/kernel_choice.h"

namespace blendindex {

// Each dataset's number of records among the first position records of the blended order of
// dataset_sizes, exactly as the stream of plain_scan_selection gives them. Needs position <= the
// sum of the sizes, which must fit in 64 bits. Allocates O(dataset_sizes.size()) memory
// (std::bad_alloc when that fails). The kernel, which kernel_supported must allow, counts the
// keys of many datasets at once; every kernel gives the same counts.
std::vector<std::uint64_t> counts_before(std::span<const std::uint64_t> dataset_sizes,
                                         std::uint64_t position,
                                         kernel_choice kernel = default_kernel());

// The memory of a seek: the counts it gives, and the columns of the datasets it narrows down to.
// A caller that seeks again and again keeps one, so that the arrays that grow with the datasets
// come from the system once rather than at every seek.
struct seek_memory final {
    std::vector<std::uint64_t> counts;
    std::vector<std::size_t> open_datasets;
    std::vector<std::uint64_t> open_sizes;
    std::vector<std::uint64_t> open_below_high;
    std::vector<std::uint64_t> open_below_middle;
};

// counts_before into memory.counts; the rest of memory is scratch.
void seek_counts(seek_memory& memory, std::span<const std::uint64_t> dataset_sizes,
                 std::uint64_t position, kernel_choice kernel = default_kernel());

}  // namespace blendindex
