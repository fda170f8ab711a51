// The library's only export: a C shell around build_blended_index that lets nothing escape.
#include <cerrno>
#include <exception>
#include <new>
#include <span>
#include <string_view>

#include "blendindex.h"
#include "lib/diagnostics.h"
#include "lib/run_sequence.h"

extern "C" BLENDINDEX_EXPORT void sample(const uint64_t* dataset_sizes, size_t dataset_count,
                                         const char* output_prefix, size_t output_prefix_length) {
    using namespace blendindex;
    constexpr std::string_view message = "Failed to build blended data set index.";
    try {
        // A count of 0 never reads the pointer, which may then be null.
        const std::span<const std::uint64_t> sizes =
            dataset_count == 0 ? std::span<const std::uint64_t>()
                               : std::span<const std::uint64_t>(dataset_sizes, dataset_count);
        const std::string_view prefix = output_prefix_length == 0
                                            ? std::string_view()
                                            : std::string_view(output_prefix, output_prefix_length);
        (void)build_blended_index(sizes, prefix);
    } catch (const std::bad_alloc&) {
        // Reporting must not allocate now.
        report_failure(message, "Cannot allocate memory (os error 12)");
    } catch (const std::exception& error) {
        report_failure(message, error.what());
    } catch (...) {
        report_failure(message, "unknown error");
    }
}
