// Between the stack's two translation units only.
#pragma once

#include <api/peer_connection_interface.h>

#include "zel_common/webrtc/stack.hpp"

namespace zel_common::webrtc::stack {

Result<std::shared_ptr<PeerConnection>> make_peer_connection(
    ::webrtc::PeerConnectionFactoryInterface& factory, const PeerConfig& config, PeerEvents events);

// The stack's one-time set-up, before anything else reaches it: its logging forwarded (its own
// stderr output off), SSL, and the exit hook. False when SSL could not be set up.
bool stack_ready();

// Closes every peer connection that still exists and waits (2 s at most) until no close or
// tear-down is under way on the stack's threads.
void close_all_peers();

}  // namespace zel_common::webrtc::stack
