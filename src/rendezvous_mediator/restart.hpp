// The rendezvous-restart request: process-wide flags that a rendezvous connection watches.
#pragma once

#include <array>
#include <atomic>

namespace lumavane::rendezvous_mediator {

// Both raised by every restart request; nothing in the service clears them.
inline std::array<std::atomic<bool>, 2> RENDEZVOUS_RESTART_FLAGS{};

// Cleared by the `Deployed` message.
inline std::atomic<bool> RENDEZVOUS_DEPLOY_FLAG{false};

// Raises both flags and logs "server restart".
void request_rendezvous_restart();

}  // namespace lumavane::rendezvous_mediator
