// HTTP requests carried through the rendezvous server (the "TCP proxy"): the request travels as
// a TunnelledHttpRequest over a fresh connection that the server's signed key exchange secures,
// and the server answers with a TunnelledHttpResponse. A request is never sent over a
// connection that was not secured.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/rendezvous_messages.hpp"
#include "zel_common/result.hpp"

namespace lumavane::common {

// The connect bound, and the bound of the whole exchange.
inline constexpr std::uint64_t kTcpProxyConnectTimeoutMs = 18000;
inline constexpr std::uint64_t kTcpProxyTimeLimitMs = 36000;

// The tunnelled headers for one extra header text ("Name: value", or empty): the default
// content type ("Content-Type: application/json") and then the extra header, or the extra
// header alone when it names the content type. A text without ": " is left out.
std::vector<TunnelledHttpHeader> build_tunnelled_headers(std::string_view extra_header);

// Opens a connection to the rendezvous server, secures it, sends the request and returns the
// server's answer.
boost::asio::awaitable<zel_common::Result<TunnelledHttpResponse>> send_http_via_tcp_proxy(
    std::string method, std::string url, std::vector<TunnelledHttpHeader> headers,
    std::vector<std::uint8_t> body);

// A JSON POST through the TCP proxy: the answer's body as text, whatever its status, or the
// answer's error as "TCP proxy error: {}".
boost::asio::awaitable<zel_common::Result<std::string>> tcp_proxy_request(std::string url,
                                                                          std::string body,
                                                                          std::string header);

}  // namespace lumavane::common
