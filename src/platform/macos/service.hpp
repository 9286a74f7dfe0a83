// The service body: the update scheduler on its own thread, then the protected IPC channel
// "_service" on the calling (main) thread for the rest of the process's life.
#pragma once

namespace lumavane::platform::macos {

// Runs `update_scheduler` on the detached thread, then serves "_service"; returns only when
// the IPC server has stopped (it could not start). The updater sits above this module (it
// calls the installer), so the entry point hands its thread body in.
void run_service(void (*update_scheduler)());

}  // namespace lumavane::platform::macos
