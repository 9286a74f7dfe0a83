// The WebSocket carrier of a transport stream: the rule that turns a "host:port" target into a
// WebSocket URL, the connect that learns which TLS kind a server takes, and the stream that
// carries each message as one binary WebSocket message, sealed once a channel key is installed.
//
// The WebSocket protocol itself lives behind this header in one translation unit of its own;
// nothing here exposes it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zel_common/result.hpp"
#include "zel_common/tcp/channel_cipher.hpp"
#include "zel_common/tcp/framed_tcp_stream.hpp"

namespace zel_common {

// Limits of the WebSocket client, the same for every connection.
namespace websocket {
inline constexpr std::size_t kMaxMessageSize = 64u << 20;
inline constexpr std::size_t kMaxFrameSize = 16u << 20;
inline constexpr std::size_t kWriteBufferSize = 128u << 10;
// The WebSocket port of a server lies this far above its TCP port.
inline constexpr std::int64_t kPortOffset = 2;
}  // namespace websocket

// "host:port" as a host and a port above 0 (a signed 32-bit decimal, "+" allowed), or none.
// A bracketed IPv6 literal keeps its brackets; a bare one has no port.
std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text);

// With "allow-websocket" "Y", the WebSocket URL of a "host:port" target: an IP literal gets
// "ws://" and the port plus 2 (plus 3 on the rendezvous server's second port); a host name gets
// "/ws/id" for the rendezvous server or "/ws/relay" for a relay, over "wss" when "api-server"
// begins with "https". Anything else, and every target without a readable port, comes back
// unchanged.
std::string to_websocket_url(std::string_view target);

namespace websocket {
class MessageStream;
struct StreamState;
}  // namespace websocket

class WebSocketTransport {
  public:
    // A transport with no connection: every operation fails.
    WebSocketTransport();
    WebSocketTransport(WebSocketTransport&&) noexcept;
    WebSocketTransport& operator=(WebSocketTransport&&) noexcept;
    ~WebSocketTransport();  // closes the connection

    // Opens `url` ("ws://" or "wss://"), trying the TLS kinds the per-host cache and the
    // "allow-insecure-tls-fallback" option allow, each attempt within `timeout_ms`. The send
    // time-out of the transport is `timeout_ms` too.
    static boost::asio::awaitable<Result<WebSocketTransport>> connect(std::string url,
                                                                      std::uint64_t timeout_ms);

    // One binary message, sealed when keyed, under the send time-out ("deadline has elapsed").
    boost::asio::awaitable<Status> send(std::span<const std::uint8_t> payload);
    // The next message (opened when keyed), an I/O error, or nothing at the end of the stream.
    boost::asio::awaitable<Received> next();
    // next(), or nothing (as at the end of the stream) when `ms` milliseconds pass first.
    boost::asio::awaitable<Received> next_timeout(std::uint64_t ms);
    // next(), or no result at all when `deadline` passes first. The read left running keeps
    // what it has read for the next call.
    boost::asio::awaitable<std::optional<Received>> next_before(
        std::chrono::steady_clock::time_point deadline);

    std::optional<ChannelCipher>& cipher() { return cipher_; }
    const std::optional<ChannelCipher>& cipher() const { return cipher_; }
    std::uint64_t send_timeout() const { return send_timeout_ms_; }
    // The peer address of the TCP connection, read when it was made; the transport stream
    // reports it as this carrier's local address.
    const tcp::endpoint& addr() const { return addr_; }
    const tcp::endpoint& local_addr() const { return addr_; }

  private:
    WebSocketTransport(std::unique_ptr<websocket::MessageStream> stream, tcp::endpoint addr,
                       std::uint64_t send_timeout_ms);

    std::shared_ptr<websocket::StreamState> state_;
    tcp::endpoint addr_;
    std::optional<ChannelCipher> cipher_;
    std::uint64_t send_timeout_ms_ = 0;
};

}  // namespace zel_common
