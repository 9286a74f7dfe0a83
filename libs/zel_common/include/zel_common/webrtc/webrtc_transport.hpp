// The WebRTC data-channel carrier of a transport stream. This build has no WebRTC I/O yet:
// connecting fails with a clear error. The shared peer state already carries the flag that a
// version-0 key installation raises.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zel_common/result.hpp"
#include "zel_common/tcp/framed_tcp_stream.hpp"

namespace zel_common {

// State shared between a stream and the WebRTC run time's threads.
struct WebRtcShared {
    std::atomic<bool> key_installed{false};
};

class WebRtcTransport {
  public:
    explicit WebRtcTransport(
        std::shared_ptr<WebRtcShared> shared = std::make_shared<WebRtcShared>())
        : shared_(std::move(shared)) {}

    // `endpoint` is the whole "webrtc://..." text.
    static boost::asio::awaitable<Result<WebRtcTransport>> connect(std::string endpoint,
                                                                   std::uint64_t timeout_ms,
                                                                   bool relay_only);

    boost::asio::awaitable<Status> send(std::span<const std::uint8_t> payload);
    boost::asio::awaitable<Received> next();
    boost::asio::awaitable<std::optional<Received>> next_before(
        std::chrono::steady_clock::time_point deadline);

    WebRtcShared& shared() { return *shared_; }
    const tcp::endpoint& local_addr() const { return local_address_; }

  private:
    std::shared_ptr<WebRtcShared> shared_;
    tcp::endpoint local_address_;
};

}  // namespace zel_common
