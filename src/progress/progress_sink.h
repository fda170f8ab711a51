// Where a progress bar reports its steps: the process's line display, or a caller's callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "progress/progress_line.h"

namespace blendindex {

// A bar asks its sink for the time and hands it its steps; the sink decides what the steps look
// like. A sink may be shared by the bars of several threads, so its operations may be called from
// any thread. Failures of the display are the sink's to report; none is thrown, except
// std::bad_alloc while a line is composed.
class progress_sink {
  public:
    virtual ~progress_sink() = default;

    // The reading that the bar's schedule of updates follows; a sink whose rules are written for
    // the real-time clock reads that one.
    virtual wall_time now() = 0;
    // A reading of CLOCK_MONOTONIC in nanoseconds, for durations and deadlines of the bar's own,
    // which a step of the real-time clock must not stretch or shorten. It never updates or draws.
    virtual std::int64_t monotonic_ns() = 0;

    // Registers a bar of total steps, started now, and returns its number, which is never reused.
    virtual std::size_t open(std::uint64_t total) = 0;
    // Adds steps to the bar as of now. Returns false when whoever watches the bar asks the loop to
    // stop.
    virtual bool update(std::size_t bar, wall_time now, std::uint64_t steps) = 0;
    // Removes the bar and adds its last steps.
    virtual void close(std::size_t bar, std::uint64_t steps) = 0;
    // Removes the bar without showing anything; for a bar whose loop ended by an exception.
    virtual void discard(std::size_t bar) noexcept = 0;
    // Shows a line of text about the build that is not a bar ("Waiting for x.lock, held by
    // another build."), without its line feed. A sink that shows no lines ignores it.
    virtual void notice(std::string_view) {}

  protected:
    progress_sink() = default;
    progress_sink(const progress_sink&) = default;
    progress_sink& operator=(const progress_sink&) = default;
};

// CLOCK_MONOTONIC, to the nanosecond.
std::int64_t read_monotonic_clock() noexcept;

}  // namespace blendindex
