// Hands the message handler the codec and privacy-mode jobs of this subsystem. Called once at
// start, before the IPC server runs. The close sequence is the IPC module's own; it calls
// fix_key_down_timeout_at_exit and turn_off_privacy_mode_on_close directly.
#pragma once

namespace lumavane::server {

void install_session_control_services();

}  // namespace lumavane::server
