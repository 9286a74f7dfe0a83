// The one stream the rendezvous client talks through, whatever carries it: a framed TCP
// connection, a WebSocket connection or a WebRTC data channel.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <span>
#include <variant>

#include "zel_common/result.hpp"
#include "zel_common/tcp/channel_cipher.hpp"
#include "zel_common/tcp/framed_tcp_stream.hpp"
#include "zel_common/webrtc/webrtc_transport.hpp"
#include "zel_common/websocket/websocket_transport.hpp"

namespace zel_common {

// What a transport stream needs of the message it sends: its wire encoding, or the reason it
// has none. The message is the rendezvous client's RendezvousEnvelope (src/common), which lives
// above this library; the stream takes it through this requirement alone and never looks
// inside it.
template <class M>
concept RendezvousMessage = requires(const M& message) {
    { message.write_to_bytes() } -> std::convertible_to<Result<Bytes>>;
};

class TransportStream {
  public:
    using Carrier = std::variant<FramedTcpStream, WebSocketTransport, WebRtcTransport>;

    explicit TransportStream(FramedTcpStream tcp) : carrier_(std::move(tcp)) {}
    explicit TransportStream(WebSocketTransport ws) : carrier_(std::move(ws)) {}
    explicit TransportStream(WebRtcTransport rtc) : carrier_(std::move(rtc)) {}

    // Encodes the message and sends it; an encoding failure sends nothing.
    template <RendezvousMessage M>
    boost::asio::awaitable<Status> send(const M& message) {
        Result<Bytes> bytes = message.write_to_bytes();
        if (!bytes) co_return bytes.error();
        co_return co_await send_bytes(bytes.value());
    }
    // The already encoded message, handed to the carrier.
    boost::asio::awaitable<Status> send_bytes(std::span<const std::uint8_t> bytes);

    boost::asio::awaitable<Received> next();
    // next(), or nothing (as at the end of the stream) when `ms` milliseconds pass first.
    boost::asio::awaitable<Received> next_timeout(std::uint64_t ms);

    // Installs the agreed key by `params.version`; `key` is wiped whatever happens.
    Status set_key(SecretKey key, bool role, const KeyExchangeParams& params);

    tcp::endpoint local_addr() const;

    Carrier& carrier() { return carrier_; }
    FramedTcpStream* tcp_stream() { return std::get_if<FramedTcpStream>(&carrier_); }
    bool is_tcp() const { return std::holds_alternative<FramedTcpStream>(carrier_); }
    bool is_websocket() const { return std::holds_alternative<WebSocketTransport>(carrier_); }
    bool is_webrtc() const { return std::holds_alternative<WebRtcTransport>(carrier_); }

  private:
    Carrier carrier_;
};

}  // namespace zel_common
