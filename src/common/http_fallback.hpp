// One JSON POST to the product's API server: sent directly through the HTTP client with its TLS
// fallback, and carried again through the rendezvous server (tcp_proxy.hpp) when that fails or
// the server answers with a status of 500 or more. A build can make the rendezvous server the
// only road ("use-raw-tcp-for-api"). Only URLs of the configured API server take that road, and
// never while WebSocket mode ("allow-websocket") is on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "zel_common/result.hpp"

namespace lumavane::common {

struct DirectResponse {
    std::uint16_t status = 0;
    std::string body;  // invalid UTF-8 replaced
};

// The POST through the HTTP client with TLS fallback, through the configured proxy, with the
// extra header ("Name: value", or empty) and the JSON content type.
boost::asio::awaitable<zel_common::Result<DirectResponse>> direct_http_request(std::string url,
                                                                               std::string body,
                                                                               std::string header);

// The answer's body as text, or the error. A 5xx answer whose fallback also failed comes back
// as its body.
boost::asio::awaitable<zel_common::Result<std::string>> http_request_with_fallback(
    std::string url, std::string body, std::string header);

// A direct outcome as the fallback warning shows it: "Ok(200)", or "Err(\"...\")" with the
// message escaped.
std::string http_result_summary(const zel_common::Result<DirectResponse>& outcome);

}  // namespace lumavane::common
