#include "zel_common/websocket/websocket_transport.hpp"

#include "zel_common/config/records.hpp"

namespace zel_common {
namespace {

constexpr const char* kUnavailable = "WebSocket transport is not available in this build";

}  // namespace

std::string to_websocket_url(std::string_view target) {
    // Until the WebSocket endpoints exist every target keeps its TCP road.
    return std::string(target);
}

boost::asio::awaitable<Result<WebSocketTransport>> WebSocketTransport::connect(std::string,
                                                                               std::uint64_t) {
    co_return make_error(kUnavailable);
}

boost::asio::awaitable<Status> WebSocketTransport::send(std::span<const std::uint8_t>) {
    co_return make_error(kUnavailable);
}

boost::asio::awaitable<Received> WebSocketTransport::next() {
    co_return Received(IoError{IoErrorKind::Other, kUnavailable});
}

boost::asio::awaitable<std::optional<Received>> WebSocketTransport::next_before(
    std::chrono::steady_clock::time_point) {
    co_return Received(IoError{IoErrorKind::Other, kUnavailable});
}

}  // namespace zel_common
