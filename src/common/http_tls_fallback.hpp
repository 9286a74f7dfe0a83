// A JSON POST that retries with other TLS choices when the request cannot be sent, remembering
// the choice that worked per host.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "common/heartbeat_throttle.hpp"  // set_fallback_clock_for_test
#include "zel_common/result.hpp"
#include "zels_http/http_client/http_client.hpp"

namespace lumavane::common {

boost::asio::awaitable<zel_common::Result<zels_http::HttpResponse>> http_request_with_tls_fallback(
    std::string url, std::string tls_url, std::string body, std::string header,
    std::optional<zels_http::TlsType> kind, std::optional<bool> accept_invalid,
    std::optional<bool> initial_accept_invalid);

}  // namespace lumavane::common
