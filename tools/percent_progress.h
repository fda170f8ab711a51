// A plain percentage line on standard error for long passes over an index file. Short files show
// nothing, so that quick checks print only their result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace blendindex::tool {

class percent_progress final {
  public:
    // Files of fewer records than this finish too quickly for a progress line to help.
    static constexpr std::uint64_t default_threshold = std::uint64_t{1} << 22;

    percent_progress(std::string label, std::uint64_t total, std::FILE* sink = stderr,
                     std::uint64_t threshold = default_threshold);
    ~percent_progress() { finish(); }
    percent_progress(const percent_progress&) = delete;
    percent_progress& operator=(const percent_progress&) = delete;

    // Cheap enough to call for every record: it draws only when the next whole percent is reached.
    void update(std::uint64_t done) {
        if (done >= next_mark_) draw(done);
    }

    // Ends the line, once, if one was drawn.
    void finish();

  private:
    void draw(std::uint64_t done);

    std::string label_;
    std::uint64_t total_;
    std::FILE* sink_;
    std::uint64_t
        next_mark_;  // the count at which the shown percent changes; never reached when hidden
    unsigned shown_percent_ = 0;
    bool drawn_ = false;
};

}  // namespace blendindex::tool
