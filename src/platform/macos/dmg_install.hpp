// Installing a downloaded release disk image as root: stage and check the bundle in a private
// temporary directory, then hand it to the detached root update script.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zel_common/result.hpp"

namespace lumavane::platform::macos {

// What the installer asks of the world: whether a remote session is active, which users have a
// graphical session, and its pause before the last checks. The updater supplies the real ones;
// tests answer for them and skip the pause.
struct InstallEnv {
    std::function<bool()> no_active_sessions;
    std::function<std::vector<std::uint32_t>()> gui_session_uids;
    std::function<void(std::chrono::nanoseconds)> sleep;
    // The update script's step between checks and its settling wait, written into the script.
    std::chrono::milliseconds script_step{1000};
    std::chrono::milliseconds script_settle{2000};
};

// Success means the update script was started, not that the update succeeded.
zel_common::Status install_update_from_dmg(const std::string& dmg_path,
                                           const std::string& expected_version,
                                           const InstallEnv& env);

}  // namespace lumavane::platform::macos
