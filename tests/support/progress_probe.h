// What tests read of a progress bar and of the registry, which the production classes keep
// private.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "progress/progress_bar.h"
#include "progress/progress_registry.h"

namespace blendindex {

struct progress_probe final {
    // The next step number, the steps not yet added to the display, the steps left before the
    // next clock reading and when the next redraw is due.
    static std::uint64_t position(const progress_bar& bar) { return bar.position_; }
    static std::uint64_t pending(const progress_bar& bar) { return bar.pending_; }
    static std::uint64_t steps_until_check(const progress_bar& bar) {
        return bar.steps_until_check_;
    }
    static wall_time next_redraw(const progress_bar& bar) { return bar.next_redraw_; }

    static std::size_t open_count(const progress_registry& registry) {
        const std::lock_guard lock(registry.mutex_);
        return registry.bars_.size();
    }
};

}  // namespace blendindex
