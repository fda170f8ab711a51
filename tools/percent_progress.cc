/*
 * Redraws a percentage in place, but only once the count reaches next_mark_, which each drawing
 * moves to the first count of the next percent. The largest 64-bit value as the mark means that no
 * further drawing is due: for a total of 0 or below the threshold, after 100%, and after finish().
 */
#include "percent_progress.h"

#include <limits>
#include <utility>

namespace blendindex::tool {
namespace {

__extension__ using wide_uint = unsigned __int128;

// The smallest count that shows at least percent, computed without overflow for any total.
std::uint64_t mark_for(unsigned percent, std::uint64_t total) {
    const auto wide = static_cast<wide_uint>(total) * percent;
    // Adding 99 rounds up: 1% of 250 is 2.5, so the mark is 3.
    return static_cast<std::uint64_t>((wide + 99) / 100);
}

}  // namespace

percent_progress::percent_progress(std::string label, std::uint64_t total, std::FILE* sink,
                                   std::uint64_t threshold)
    : label_(std::move(label)),
      total_(total),
      sink_(sink),
      next_mark_(total >= threshold && total > 0 ? 0 : std::numeric_limits<std::uint64_t>::max()) {}

void percent_progress::draw(std::uint64_t done) {
    const auto percent =
        static_cast<unsigned>(done >= total_ ? 100 : static_cast<wide_uint>(done) * 100 / total_);
    std::fprintf(sink_, "\r%s: %3u%%", label_.c_str(), percent);
    std::fflush(sink_);
    drawn_ = true;
    shown_percent_ = percent;
    next_mark_ =
        percent >= 100 ? std::numeric_limits<std::uint64_t>::max() : mark_for(percent + 1, total_);
}

void percent_progress::finish() {
    // The destructor calls this too; drawn_ keeps a second call from ending the line twice.
    if (!drawn_) return;
    if (shown_percent_ < 100) draw(total_);
    std::fputc('\n', sink_);
    std::fflush(sink_);
    drawn_ = false;
    next_mark_ = std::numeric_limits<std::uint64_t>::max();
}

}  // namespace blendindex::tool
