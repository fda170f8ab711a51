// What tests set of the index writer thread's state, which the class keeps private.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "index/index_writer_thread.h"

namespace blendindex {

struct writer_thread_probe final {
    // The state in which a loop that waited for a free buffer leaves the thread once every
    // buffer is written: nothing queued, and the loop woken but not yet holding the lock.
    static void loop_waits_with_nothing_queued(index_writer_thread& writer) {
        {
            const std::lock_guard lock(writer.mutex_);
            writer.loop_waiting_ = true;
        }
        writer.changed_.notify_all();
    }

    // The loop takes the lock back and goes on; false when it could not get the lock within
    // the time given.
    static bool loop_goes_on_within(index_writer_thread& writer, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!writer.mutex_.try_lock()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        writer.loop_waiting_ = false;
        writer.mutex_.unlock();
        return true;
    }
};

}  // namespace blendindex
