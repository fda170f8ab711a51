// The progress of a pass over an index file (`verify`, `show`), in the mode that --progress
// chose: the percentage redrawn in place on a terminal for long files, a plain line every five
// seconds for a log, or nothing. A file never gets carriage returns unless the user asks for the
// bar.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "command_line.h"
#include "log_progress.h"
#include "percent_progress.h"

namespace blendindex::tool {

// Records between two updates of a pass's progress: the display is told once per block, never
// once per record.
inline constexpr std::uint64_t progress_block_records = 16384;

class pass_progress final {
  public:
    // mode is bar, log or none (auto resolved before). label names the prefix and the pass,
    // "out/x: checking", after the tool's name in every line.
    pass_progress(progress_choice mode, const std::string& label, std::uint64_t total,
                  std::FILE* sink,
                  std::uint64_t bar_threshold = percent_progress::default_threshold,
                  progress_clock now = monotonic_now);
    pass_progress(const pass_progress&) = delete;
    pass_progress& operator=(const pass_progress&) = delete;

    // done records of the total have been read; called once per block, not per record.
    void update(std::uint64_t done) {
        if (bar_) bar_->update(done);
        if (log_) log_->update(done, total_);
    }
    // Ends the bar's line, if one was drawn. The log's lines are whole already.
    void finish() {
        if (bar_) bar_->finish();
    }

  private:
    std::uint64_t total_;
    std::optional<percent_progress> bar_;
    std::optional<log_progress> log_;
};

}  // namespace blendindex::tool
