/*
 * Starts a job on a new detached thread and treats a std::system_error from the start as fatal,
 * not as an error to return.
 */
#include "common/detached_thread.hpp"

#include <system_error>
#include <thread>

#include "zel_common/fatal.hpp"

namespace lumavane::common {

void spawn_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        zel_common::fatal("liblumavane::common", "failed to spawn thread");
    }
}

}  // namespace lumavane::common
