// The WebSocket carrier of a transport stream, and the rule that turns a connection target
// into a WebSocket URL. This build has no WebSocket I/O yet: connecting fails with a clear
// error; the record already carries the cipher and send time-out that the stream keys and
// reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zel_common/result.hpp"
#include "zel_common/tcp/channel_cipher.hpp"
#include "zel_common/tcp/framed_tcp_stream.hpp"

namespace zel_common {

// The target unchanged unless "allow-websocket" is "Y" and the target is a host with a port;
// a "ws://" or "wss://" URL comes back as it is.
std::string to_websocket_url(std::string_view target);

class WebSocketTransport {
  public:
    WebSocketTransport() = default;

    static boost::asio::awaitable<Result<WebSocketTransport>> connect(std::string url,
                                                                      std::uint64_t timeout_ms);

    boost::asio::awaitable<Status> send(std::span<const std::uint8_t> payload);
    boost::asio::awaitable<Received> next();
    boost::asio::awaitable<std::optional<Received>> next_before(
        std::chrono::steady_clock::time_point deadline);

    std::optional<ChannelCipher>& cipher() { return cipher_; }
    std::uint64_t send_timeout() const { return send_timeout_ms_; }
    const tcp::endpoint& local_addr() const { return local_address_; }

  private:
    std::optional<ChannelCipher> cipher_;
    std::uint64_t send_timeout_ms_ = 0;
    tcp::endpoint local_address_;
};

}  // namespace zel_common
