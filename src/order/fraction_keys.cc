#include "order/fraction_keys.h"

namespace blendindex {

std::uint64_t keys_below(double bound, std::uint64_t size) {
    // The first key, 0 / size = 0.0, is below every positive bound, as end_of_keys_below needs.
    if (size == 0 || !(bound > 0.0)) return 0;
    // Every key is below 1.0, and bounds above it would overflow the estimate's conversion.
    if (bound >= 1.0) return size;
    double next = 0.0;
    return end_of_keys_below(bound, 0, size, next);
}

}  // namespace blendindex
