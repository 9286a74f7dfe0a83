// The service body: the update scheduler on its own thread, then the protected IPC channel
// "_service" on the calling (main) thread for the rest of the process's life.
#pragma once

#include <string>

namespace lumavane::platform::macos {

// Returns only when the IPC server of "_service" has stopped (it could not start).
void run_service();

// The user name of the effective user ID, "Unknown" when it cannot be had.
std::string current_user_name();

}  // namespace lumavane::platform::macos
