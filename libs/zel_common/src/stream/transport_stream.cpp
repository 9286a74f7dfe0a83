/*
 * Gives one interface over three carriers, framed TCP, WebSocket and WebRTC, held in a variant.
 * Each call tests for the first two and takes WebRTC as what remains, so a further carrier would
 * need its own branch: std::get throws for a type the variant does not hold. set_key installs a
 * cipher on the first two, whereas WebRTC is only told that a key is installed.
 */
#include "zel_common/stream/transport_stream.hpp"

#include <fmt/format.h>

#include "zel_common/deadline.hpp"

namespace zel_common {

boost::asio::awaitable<Status> TransportStream::send_bytes(std::span<const std::uint8_t> bytes) {
    if (auto* s = std::get_if<FramedTcpStream>(&carrier_)) co_return co_await s->send(bytes);
    if (auto* s = std::get_if<WebSocketTransport>(&carrier_)) co_return co_await s->send(bytes);
    co_return co_await std::get<WebRtcTransport>(carrier_).send(bytes);
}

boost::asio::awaitable<Received> TransportStream::next() {
    if (auto* s = std::get_if<FramedTcpStream>(&carrier_)) co_return co_await s->next();
    if (auto* s = std::get_if<WebSocketTransport>(&carrier_)) co_return co_await s->next();
    co_return co_await std::get<WebRtcTransport>(carrier_).next();
}

boost::asio::awaitable<Received> TransportStream::next_timeout(std::uint64_t ms) {
    auto deadline = deadline_after(ms);
    std::optional<Received> r;
    if (auto* s = std::get_if<FramedTcpStream>(&carrier_))
        r = co_await s->next_before(deadline);
    else if (auto* s = std::get_if<WebSocketTransport>(&carrier_))
        r = co_await s->next_before(deadline);
    else
        r = co_await std::get<WebRtcTransport>(carrier_).next_before(deadline);
    // An empty r means that next_before had nothing to report by the deadline; the caller sees
    // that as an empty Received.
    if (!r) co_return Received(std::nullopt);
    co_return std::move(*r);
}

// key is this call's own copy, and each path either wipes it or hands it to install_key, which
// uses it up. The version is tested before the carrier, so an unknown one gives the same error on
// all three.
Status TransportStream::set_key(SecretKey key, bool role, const KeyExchangeParams& params) {
    if (params.version != 0 && params.version != 1) {
        key.wipe();
        return make_error(fmt::format("unsupported key exchange version {}", params.version));
    }
    if (auto* rtc = std::get_if<WebRtcTransport>(&carrier_)) {
        key.wipe();
        if (params.version == 1)
            return make_error("key exchange version 1 does not apply to WebRTC");
        rtc->set_key_installed();
        return {};
    }
    if (auto* s = std::get_if<FramedTcpStream>(&carrier_))
        return ChannelCipher::install_key(s->cipher(), key, role, params);
    return ChannelCipher::install_key(std::get<WebSocketTransport>(carrier_).cipher(), key, role,
                                      params);
}

tcp::endpoint TransportStream::local_addr() const {
    if (auto* s = std::get_if<FramedTcpStream>(&carrier_)) return s->local_address();
    if (auto* s = std::get_if<WebSocketTransport>(&carrier_)) return s->local_addr();
    return std::get<WebRtcTransport>(carrier_).local_addr();
}

}  // namespace zel_common
