// PREFIX.blend.json: what a weighted or upsampled index was built from, beside the index itself.
// Its bytes are the same whether the tool or the Python package writes it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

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

}  // namespace blendindex
