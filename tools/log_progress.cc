#include "log_progress.h"

#include <time.h>

#include <algorithm>

namespace blendindex::tool {
namespace {

// "2.6": seconds to a tenth, exact from the integer nanoseconds, never through a product that
// could round up past the next tenth.
std::string seconds_text(std::chrono::nanoseconds elapsed) {
    const std::int64_t tenths = elapsed.count() < 0 ? 0 : elapsed.count() / 100'000'000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

unsigned percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0 || done >= total) return 100;
    // done * 100 may not fit in 64 bits.
    __extension__ using wide = unsigned __int128;
    return static_cast<unsigned>(static_cast<wide>(done) * 100 / total);
}

}  // namespace

std::string format_log_line(std::uint64_t done, std::uint64_t total,
                            std::chrono::nanoseconds elapsed) {
    return std::to_string(percent(done, total)) + "% " + std::to_string(done) + "/" +
           std::to_string(total) + " records, " + seconds_text(elapsed) + " s";
}

std::string format_final_log_line(std::uint64_t total, std::chrono::nanoseconds elapsed) {
    return "100% " + std::to_string(total) + "/" + std::to_string(total) + " records in " +
           seconds_text(elapsed) + " s";
}

std::chrono::nanoseconds monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

log_progress::log_progress(std::FILE* out, std::chrono::nanoseconds interval, clock now,
                           std::string label)
    : out_(out),
      interval_(std::max(interval, std::chrono::nanoseconds(1))),
      now_(std::move(now)),
      label_(label.empty() ? std::string() : std::move(label) + " "),
      start_(now_()),
      last_line_(start_) {}

int log_progress::callback(void* context, std::uint64_t done, std::uint64_t total) {
    static_cast<log_progress*>(context)->update(done, total);
    return 0;
}

void log_progress::update(std::uint64_t done, std::uint64_t total) {
    const std::chrono::nanoseconds now = now_();
    if (now - last_line_ < interval_) return;
    // Lines keep to the interval's grid even when a callback comes late, so that a slow stretch
    // does not push every later line back.
    last_line_ += interval_ * ((now - last_line_) / interval_);
    print(format_log_line(done, total, now - start_));
}

void log_progress::finish(std::uint64_t total) {
    print(format_final_log_line(total, now_() - start_));
}

void log_progress::print(const std::string& line) {
    std::fprintf(out_, "blendindex: %s%s\n", label_.c_str(), line.c_str());
    std::fflush(out_);
}

bar_progress::bar_progress(std::FILE* out, progress_clock now)
    : out_(out), now_(std::move(now)), start_(now_()) {}

int bar_progress::callback(void* context, std::uint64_t done, std::uint64_t total) {
    static_cast<bar_progress*>(context)->update(done, total);
    return 0;
}

void bar_progress::update(std::uint64_t done, std::uint64_t total) {
    draw(format_log_line(done, total, now_() - start_));
}

void bar_progress::finish(std::uint64_t total) {
    draw(format_final_log_line(total, now_() - start_));
    end_line();
}

void bar_progress::end_line() {
    if (drawn_width_ == 0) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    drawn_width_ = 0;
}

void bar_progress::draw(const std::string& line) {
    std::string text = "\rblendindex: " + line;
    // Blanks cover what is left of a longer line before, should one ever come.
    if (text.size() < drawn_width_) text.append(drawn_width_ - text.size(), ' ');
    drawn_width_ = text.size();
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

}  // namespace blendindex::tool
