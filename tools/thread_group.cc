/*
 * Keeps the started threads in one vector and turns a refused start into an error text instead of
 * an exception.
 */
#include "thread_group.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "system_error.h"

namespace blendindex::tool {

bool thread_group::start(std::function<void()> job, std::string& error) {
    try {
        threads_.emplace_back(std::move(job));
    } catch (const std::system_error& refused) {
        error = system_error_text(refused.code().value());
        return false;
    } catch (const std::bad_alloc&) {
        error = system_error_text(ENOMEM);
        return false;
    }
    return true;
}

// Clearing lets the destructor call this again after an explicit join, since joining a thread
// twice throws.
void thread_group::join() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

}  // namespace blendindex::tool
