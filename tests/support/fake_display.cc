/*
 * Builds the registry on four callbacks that look up this object's public fields at every call, so
 * a test steers it by assigning to them. The callbacks capture this, so the object has to stay
 * where it was built.
 */
#include "support/fake_display.h"

#include <cerrno>
#include <utility>

namespace blendindex::testing {

fake_display::fake_display()
    : registry_({[this] {
                     ++clock_readings;
                     if (on_clock_reading) on_clock_reading();
                     return now;
                 },
                 [this] {
                     ++size_queries;
                     if (on_size_query) on_size_query();
                     return size;
                 },
                 [this](std::string_view bytes) {
                     // A failed write drops its bytes: nothing of it reaches written.
                     if (failing_writes > 0) {
                         --failing_writes;
                         return io_status::from_errno(EPIPE);
                     }
                     written.append(bytes);
                     return io_status::success();
                 },
                 [this] {
                     return monotonic_ns.value_or(now.seconds * 1'000'000'000 + now.nanoseconds);
                 }}) {}

// Counts from the fixed 100 s, not from now, so at_ms(5) after at_ms(10) steps the clock back.
void fake_display::at_ms(std::int64_t ms) { now = add_nanoseconds({100, 0}, ms * 1'000'000); }

std::string fake_display::take() { return std::exchange(written, std::string()); }

}  // namespace blendindex::testing
