// The handlers a set-up gives the stack for each peer connection, and every close path of a
// session. Handlers hand their work to the run time through one strand per peer connection, so
// a session's events are taken one after the other, in order.
#pragma once

#include <boost/asio/strand.hpp>

#include "webrtc/runtime.hpp"
#include "webrtc/session.hpp"

namespace zel_common::webrtc {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// The pieces of a session the handlers hold.
struct HandlerContext {
    Strand strand;
    std::shared_ptr<DataChannelSlot> data_channel;
    std::shared_ptr<StateWatch> channel_state;
    std::shared_ptr<std::atomic<bool>> peer_disconnected;
    std::shared_ptr<std::weak_ptr<stack::PeerConnection>> peer;  // set once the peer exists
};

std::function<void(std::optional<Result<std::string>>)> on_ice_candidate(
    Strand strand, std::shared_ptr<CandidateQueue> queue);
std::function<void()> on_bootstrap_open(std::shared_ptr<StateWatch> channel_state);
std::function<void(std::shared_ptr<stack::DataChannel>)> on_data_channel(
    const HandlerContext& context);
std::function<void(stack::PeerState)> on_peer_connection_state(const HandlerContext& context);

// The local-candidate text:
// {"candidate":...,"sdpMid":"","sdpMLineIndex":0,"usernameFragment":null}.
std::string candidate_json(const std::string& candidate);

boost::asio::awaitable<void> close_peer_connection(std::shared_ptr<stack::PeerConnection> peer,
                                                   detail::Permit permit);
boost::asio::awaitable<void> close_abandoned_peer(WebRtcTransport record);

// Starts `close_peer_connection` on the run time; with none, the permit goes back at once and
// nothing is closed.
void spawn_on_webrtc_runtime(const std::shared_ptr<stack::PeerConnection>& peer,
                             detail::Permit permit = {});

}  // namespace zel_common::webrtc
