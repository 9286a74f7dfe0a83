/*
 * Answers every WebRTC transport operation with one fixed error, so that callers build against the
 * interface and learn at run time that no connection can be had.
 */
#include "zel_common/webrtc/webrtc_transport.hpp"

namespace zel_common {
namespace {

constexpr const char* kUnavailable = "WebRTC transport is not available in this build";

}  // namespace

boost::asio::awaitable<Result<WebRtcTransport>> WebRtcTransport::connect(std::string, std::uint64_t,
                                                                         bool) {
    co_return make_error(kUnavailable);
}

boost::asio::awaitable<Status> WebRtcTransport::send(std::span<const std::uint8_t>) {
    co_return make_error(kUnavailable);
}

boost::asio::awaitable<Received> WebRtcTransport::next() {
    co_return Received(IoError{IoErrorKind::Other, kUnavailable});
}

boost::asio::awaitable<std::optional<Received>> WebRtcTransport::next_before(
    std::chrono::steady_clock::time_point) {
    // The time point is ignored: the error comes back at once in a filled optional, never as
    // nullopt.
    co_return Received(IoError{IoErrorKind::Other, kUnavailable});
}

}  // namespace zel_common
