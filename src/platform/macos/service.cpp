/*
 * Runs the service process in a fixed order: remove leftovers, start the scheduler, then block in
 * the IPC server. A failure of either of the last two ends in a log line, since nothing is
 * returned to the caller.
 */
#include "platform/macos/service.hpp"

#include <cerrno>
#include <system_error>
#include <thread>

#include "ipc/server.hpp"
#include "os/error.hpp"
#include "os/identity.hpp"
#include "zel_common/config/config_file.hpp"
#include "zel_common/log.hpp"

namespace lumavane::platform::macos {

void run_service(void (*update_scheduler)()) {
    ZLOG_INFO("liblumavane::platform::macos", "Username: {}", os::current_user_name());
    // Before any other thread stores: what a killed writer left can hold the secret key.
    zel_common::config::remove_abandoned_temporaries();
    // The thread constructor throws when the system cannot supply a thread; catching that here
    // lets the IPC server still start.
    try {
        std::thread(update_scheduler).detach();
    } catch (const std::system_error& e) {
        ZLOG_ERROR("liblumavane::updater", "[root-update] Failed to start scheduler thread: {}",
                   os::error_text(e.code().value()));
    }
    if (auto st = ipc::run_ipc_server_blocking("_service"); !st) {
        ZLOG_ERROR("liblumavane::platform::macos", "Failed to start ipc_service: {}",
                   st.error().message());
    }
}

}  // namespace lumavane::platform::macos
