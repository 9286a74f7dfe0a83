// WEBRTC_SESSIONS: every session a set-up made, under "offer:" or "answer:" and its
// fingerprint, so that a repeated connect with the same peer offer reuses it. The lock is held
// only for short look-ups, stores and removals, never across a call into the stack, and never
// while a record is dropped.
#pragma once

#include <string>
#include <unordered_map>

#include "webrtc/session.hpp"
#include "zel_common/config/process_store.hpp"

namespace zel_common {

// The private side of a stream record, for the WebRTC code.
struct WebRtcAccess {
    static webrtc::Session& session(const WebRtcTransport& t) { return *t.s_; }
    static const std::shared_ptr<webrtc::Session>& shared(const WebRtcTransport& t) { return t.s_; }
    static WebRtcTransport make(std::shared_ptr<webrtc::Session> s, std::uint64_t timeout_ms,
                                bool relay_only, bool owns) {
        return WebRtcTransport(std::move(s), timeout_ms, relay_only, owns);
    }
    static void own(WebRtcTransport& t) { t.owns_ = true; }
};

}  // namespace zel_common

namespace zel_common::webrtc {

using SessionTable = std::unordered_map<std::string, WebRtcTransport>;
inline SessionTable empty_session_table() {
    return {};
}
inline constinit config::ProcessStore<SessionTable> WEBRTC_SESSIONS{&empty_session_table};

// Relay-only as wished, not closing, the peer not disconnected, the channel not closed.
bool usable_session(const WebRtcTransport& entry, bool relay_only);

}  // namespace zel_common::webrtc
