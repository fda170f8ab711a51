// PREFIX.blend.json: what a weighted or upsampled index was built from, beside the index itself.
// Its bytes are the same whether the tool or the Python package writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "order/blend_counts.h"

namespace blendindex {

// A double as Python's repr writes it: the shortest digits that read back as the value, in fixed
// notation with at least one digit after the point when the decimal exponent is from -4 to 15
// ("1.0", "0.0001", "2.5"), otherwise in exponent notation with at least two exponent digits
// ("1e+16", "5e-05", "1.5e+20"). value must be finite.
std::string python_float_text(double value);

// {"sizes":[...],"weights":[...],"samples":N,"counts":[...]}, compact, no line feed.
std::string weighted_blend_json(std::span<const std::uint64_t> sizes,
                                std::span<const double> weights, std::uint64_t samples,
                                std::span<const std::uint64_t> counts);

// {"sizes":[...],"epochs":[...],"counts":[...]}, compact, no line feed.
std::string upsampled_blend_json(std::span<const std::uint64_t> sizes,
                                 std::span<const double> epochs,
                                 std::span<const std::uint64_t> counts);

// The counts of records the index is built over (the sizes themselves for a plain blend) and, for
// a weighted or upsampled blend, its description, the bytes of PREFIX.blend.json (empty for a
// plain one).
std::optional<failure> plan_blend(std::span<const std::uint64_t> sizes, const blend_spec& blend,
                                  std::vector<std::uint64_t>& counts, std::string& description);

// What a blend's description says: the real sizes, the weights and samples or the epochs, and the
// counts that the index was built over.
struct blend_description final {
    blend_spec::kind of = blend_spec::kind::weighted;  // weighted or epochs
    std::vector<std::uint64_t> sizes;
    std::vector<double> weights;  // for weighted
    std::uint64_t samples = 0;    // for weighted
    std::vector<double> epochs;   // for epochs
    std::vector<std::uint64_t> counts;

    // The blend as plan_blend takes it; it points into this description.
    blend_spec as_blend() const;
};

// Reads the bytes of a description as either writer above lays them out, or any JSON of the same
// members: an object with "sizes" and "counts" (arrays of unsigned integers) and either "weights"
// (an array of numbers) with "samples" (an unsigned integer) or "epochs" (an array of numbers).
// Other members are ignored. Fails with bad_index, without a step message, whose cause says what
// is wrong ("line 1: expected ',' or '}', found 'x'", "\"counts\" is missing"). Whether the values
// make a blend is left to plan_blend.
std::optional<failure> read_blend_description(std::string_view text, blend_description& out);

}  // namespace blendindex
