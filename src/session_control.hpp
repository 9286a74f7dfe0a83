// Hands the message handler its session-control jobs: the codec probe and the codec store.
// Called once at start, before the IPC server runs; the handler's own defaults start nothing,
// so its tests never start a probe. Privacy mode, the key release and the close sequence the
// handler calls directly.
#pragma once

namespace lumavane {

void install_session_control_services();

}  // namespace lumavane
