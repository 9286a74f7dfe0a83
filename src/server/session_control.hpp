// Hands the message handler the codec jobs of this subsystem. Called once at start, before the
// IPC server runs. Privacy mode, the key release and the close sequence the handler calls
// directly.
#pragma once

namespace lumavane::server {

void install_session_control_services();

}  // namespace lumavane::server
