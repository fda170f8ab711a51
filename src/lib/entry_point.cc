#include "lib/entry_point.h"

#include <exception>
#include <new>
#include <span>
#include <string_view>

#include "base/diagnostics.h"
#include "lib/run_sequence.h"

namespace blendindex {

void run_sample(const std::uint64_t* dataset_sizes, std::size_t dataset_count,
                const char* output_prefix, std::size_t output_prefix_length, const file_ops& ops,
                progress_registry& display) noexcept {
    constexpr std::string_view message = "Failed to build blended data set index.";
    try {
        const std::span<const std::uint64_t> sizes =
            dataset_count == 0 ? std::span<const std::uint64_t>()
                               : std::span<const std::uint64_t>(dataset_sizes, dataset_count);
        const std::string_view prefix = output_prefix_length == 0
                                            ? std::string_view()
                                            : std::string_view(output_prefix, output_prefix_length);
        (void)build_blended_index(sizes, prefix, ops, display);
    } catch (const std::bad_alloc&) {
        // Reporting must not allocate now.
        report_failure(message, "Cannot allocate memory (os error 12)");
    } catch (const std::exception& error) {
        report_failure(message, error.what());
    } catch (...) {
        report_failure(message, "unknown error");
    }
}

}  // namespace blendindex
