// The WebRTC carrier of a transport stream: one ordered, fully reliable data channel of a peer
// connection, carrying whole messages of any size as fragments.
//
// `connect` offers when the endpoint text carries no session description ("webrtc://" alone)
// and answers the peer's offer otherwise; either way the stream comes back at once, with this
// side's offer or answer in `local_endpoint()`, and its first send waits for the channel to
// open. Every WebRTC operation runs on the process's "webrtc-io" run time; sends and receives
// may be awaited from any run time.
//
// A stream returned by `connect` owns its session: dropping it closes the peer connection.
// Clones (the session table's, a set-up's hand-off) share the session without owning it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel_common/result.hpp"
#include "zel_common/tcp/framed_tcp_stream.hpp"

namespace zel_common::webrtc {
struct Session;
class SetupHandoff;
namespace stack {
class DataChannel;
class Factory;
class PeerConnection;
struct FactoryOptions;
}  // namespace stack
}  // namespace zel_common::webrtc

namespace zel_common {

class WebRtcTransport {
  public:
    // A stream that is not connected: every send and receive fails.
    WebRtcTransport();
    WebRtcTransport(WebRtcTransport&&) noexcept;
    WebRtcTransport& operator=(WebRtcTransport&&) noexcept;
    WebRtcTransport(const WebRtcTransport&) = delete;
    WebRtcTransport& operator=(const WebRtcTransport&) = delete;
    // An owning stream starts the close of its peer connection and does not wait for it.
    ~WebRtcTransport();

    // `endpoint` is the whole "webrtc://..." text (or empty: offer).
    static boost::asio::awaitable<Result<WebRtcTransport>> connect(std::string endpoint,
                                                                   std::uint64_t timeout_ms,
                                                                   bool relay_only);

    // One message, fragmented, under the stream's time-out for each of its phases.
    boost::asio::awaitable<Status> send(std::span<const std::uint8_t> payload);
    // The next whole message; nothing at the end of the stream.
    boost::asio::awaitable<Received> next();
    // next(), or nothing at all when `deadline` passes first; fragments already taken stay.
    boost::asio::awaitable<std::optional<Received>> next_before(
        std::chrono::steady_clock::time_point deadline);

    // A record sharing this one's session, not owning it.
    WebRtcTransport clone() const;

    bool key_installed() const;
    void set_key_installed();
    const tcp::endpoint& local_addr() const { return local_address_; }
    // This side's offer or answer, as endpoint text for the peer.
    const std::string& local_endpoint() const;
    const std::string& session_fingerprint() const;
    std::uint64_t bytes_received() const;
    std::uint64_t timeout_ms() const { return timeout_ms_; }
    bool relay_only() const { return relay_only_; }

    // Tests: the local candidates gathered so far as JSON texts (taken out of the queue), and
    // whether gathering has ended; the session's peer connection.
    std::vector<std::string> take_local_candidates(bool* ended = nullptr);
    std::shared_ptr<webrtc::stack::PeerConnection> peer_connection_for_test() const;
    std::shared_ptr<webrtc::stack::DataChannel> data_channel_for_test() const;
    bool shares_session_with(const WebRtcTransport& other) const { return s_ == other.s_; }

  private:
    friend struct WebRtcAccess;
    WebRtcTransport(std::shared_ptr<webrtc::Session> s, std::uint64_t timeout_ms, bool relay_only,
                    bool owns);

    std::shared_ptr<webrtc::Session> s_;
    std::uint64_t seen_version_ = 0;  // of the channel-state watch
    std::uint64_t timeout_ms_ = 0;
    bool relay_only_ = false;
    bool owns_ = false;
    tcp::endpoint local_address_;
};

}  // namespace zel_common

namespace zel_common::webrtc {

// The SDP "fingerprint" value of a session description: the first one at session level, else
// the first one of an "application" media section.
Result<std::string> sdp_fingerprint(const std::string& sdp);

// Tests, before the run time is first used: the stack's networks, and a build that fails.
void set_stack_options_for_test(const stack::FactoryOptions& options);
void fail_runtime_build_for_test(std::string reason);
// Benchmarks: the run time's own stack factory, for peers of the bare stack beside ours; none
// when the run time could not be built.
stack::Factory* stack_factory_for_test();
// Tests: the session keys in the table.
std::vector<std::string> session_keys_for_test();

}  // namespace zel_common::webrtc
