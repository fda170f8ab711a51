#include "pass_progress.h"

namespace blendindex::tool {

pass_progress::pass_progress(progress_choice mode, const std::string& label, std::uint64_t total,
                             std::FILE* sink, std::uint64_t bar_threshold, progress_clock now)
    : total_(total) {
    // The bar draws its label as it is; the log's lines start with the tool's name themselves.
    if (mode == progress_choice::bar)
        bar_.emplace("blendindex: " + label, total, sink, bar_threshold);
    if (mode == progress_choice::log) {
        log_.emplace(sink, log_progress::default_interval, std::move(now), label);
    }
}

}  // namespace blendindex::tool
