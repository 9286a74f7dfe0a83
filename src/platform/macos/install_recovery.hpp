// What an update script killed part-way (SIGKILL, power loss) leaves beside the installed
// bundle, and what the service does with it. The script exchanges the bundles atomically, so
// the application path always holds a whole bundle; what may remain beside it is the previous
// bundle, a failed one, or a staging copy.
#pragma once

#include <string>
#include <vector>

namespace lumavane::platform::macos {

// "<app path>.bak" (the previous bundle, or during a rollback the failed one),
// "<app path>.failed-update" (a failed bundle on its way out) and "<app path>.staged" (the
// staging copy, or the previous bundle just after the exchange).
std::vector<std::string> recovery_paths(const std::string& app_path);

// Whether an update script that an installer started still runs on this machine.
bool update_script_running();

// Settles what an interrupted update left beside the installed bundle; run under the update
// lock. With no update script running and the installed bundle verified against the
// product's signing requirement, the leftovers are removed, which frees the installer again.
// Otherwise they stay: to the script that still runs, or for inspection.
void recover_interrupted_update();

}  // namespace lumavane::platform::macos
