// Opening the byte stream a request travels on: direct or through the configured proxy, then
// TLS of the client's kind for https.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "zel_common/byte_stream.hpp"
#include "zels_http/http_client/http_client.hpp"

namespace lumavane::zels_http::detail {

struct Target {
    bool https = false;
    std::string host;  // IPv6 without brackets
    std::uint16_t port = 0;
};

struct OpenedStream {
    zel_common::ByteStream stream;
    bool forward = false;  // plain http through an HTTP(S) proxy: absolute-form requests
};

// A failure is a request-sending failure; its text is the cause.
boost::asio::awaitable<HttpResult<OpenedStream>> open_stream(
    const ClientSettings& settings, const Target& target,
    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace lumavane::zels_http::detail
