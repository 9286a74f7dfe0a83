// System locations. Product code names the macOS locations it uses ("/Applications",
// "/Library/LaunchDaemons", "/var/root", "/var/run", "/var/log", "/dev/console", ...) and maps
// them through here. The mapping is the identity unless a system root is set: by a test in
// process, or for the Linux stand-in build by the environment variable LUMAVANE_SYSTEM_ROOT.
#pragma once

#include <string>
#include <string_view>

namespace os {

// `mac_path` (absolute) as it lies on this machine: the system root joined with it.
std::string system_path(std::string_view mac_path);

// The system root in force: empty for the identity mapping.
std::string system_root();

// Replaces the system root for this process (tests). An empty root restores the identity.
void set_system_root(std::string root);

}  // namespace os
