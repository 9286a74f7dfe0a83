// The launchd daemon and agent plists, filled from the embedded templates.
#pragma once

#include <string>
#include <string_view>

#include "zel_common/result.hpp"

namespace lumavane::platform::macos {

// The template with the running bundle identifier and the application name put in.
std::string fill_plist_template(std::string_view text);

// Writes "/Library/LaunchDaemons/com.quillet.<app>_service.plist" and
// "/Library/LaunchAgents/com.quillet.<app>_server.plist" (through the system-location mapping),
// each atomically with mode 0644. The entry point's "--write-plists" mode.
zel_common::Status write_plists();

// Writes `bytes` to `target` through "<target>.tmp.<pid>" with mode 0644, flushed to stable
// storage before the rename; nothing is left behind on failure.
zel_common::Status write_plist_file(const std::string& target, std::string_view bytes);

}  // namespace lumavane::platform::macos
