// How privacy mode was turned off for a connection. The IPC catalogue carries it in the
// `PrivacyModeState` message, so it stands apart from the implementations that report it.
#pragma once

#include <cstdint>

namespace lumavane::privacy_mode {

enum class PrivacyModeState : std::uint8_t { OffSucceeded, OffByPeer, OffUnknown };

}  // namespace lumavane::privacy_mode
