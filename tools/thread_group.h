// Threads of one command's work, each started with its own job and all joined when the group
// ends, so that no thread outlives the buffers and cursors that its job uses.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace blendindex::tool {

class thread_group final {
  public:
    thread_group() = default;
    ~thread_group() { join(); }
    thread_group(const thread_group&) = delete;
    thread_group& operator=(const thread_group&) = delete;

    // Runs job on a thread of its own; false, with error saying why, when the system refuses a
    // thread ("Resource temporarily unavailable (os error 11)").
    bool start(std::function<void()> job, std::string& error);
    // Waits for every thread started.
    void join();

  private:
    std::vector<std::thread> threads_;
};

}  // namespace blendindex::tool
