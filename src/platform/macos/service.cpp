#include "platform/macos/service.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "ipc/server.hpp"
#include "os/error.hpp"
#include "os/identity.hpp"
#include "updater/scheduler.hpp"
#include "zel_common/config/config_file.hpp"
#include "zel_common/log.hpp"
#include "zel_common/utf8.hpp"

namespace lumavane::platform::macos {

std::string current_user_name() {
    auto entry = os::user_by_uid(static_cast<std::uint32_t>(::geteuid()));
    if (!entry || !zel_common::is_valid_utf8(entry->name)) return "Unknown";
    std::string name = entry->name;
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
}

void run_service() {
    ZLOG_INFO("liblumavane::platform::macos", "Username: {}", current_user_name());
    // Before any other thread stores: what a killed writer left can hold the secret key.
    zel_common::config::remove_abandoned_temporaries();
    try {
        std::thread(updater::run_update_scheduler_thread).detach();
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
