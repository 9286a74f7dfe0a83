/*
 * Sends a POST directly or through the TCP proxy and picks which outcome the caller sees. A direct
 * request first looks up the cached TLS choice, then hands it to the TLS retry code. Its outcome
 * is kept while the proxy is tried, because it is still the answer if the proxy fails too. The two
 * warnings on that path are throttled only for heartbeat URLs.
 */
#include "common/http_fallback.hpp"

#include <fmt/format.h>

#include "common/api_server.hpp"
#include "common/heartbeat_throttle.hpp"
#include "common/http_tls_fallback.hpp"
#include "common/tcp_proxy.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/log.hpp"
#include "zel_common/tls/tls_cache.hpp"
#include "zel_common/utf8.hpp"
#include "zels_http/http_client/proxy_setting.hpp"

namespace lumavane::common {
namespace {

namespace asio = boost::asio;
using zel_common::config::Config;

constexpr const char* kTarget = "liblumavane::common";
// The comparison is inclusive: 499 is still returned as an answer, 500 goes on to the proxy.
constexpr unsigned kServerErrorAbove = 499;

// Each warning has its own counter, so a report of one does not hold back the other.
constinit zel_common::ThrottledCounter FALLING_BACK{std::chrono::seconds(600), &heartbeat_now};
constinit zel_common::ThrottledCounter FALLBACK_FAILED{std::chrono::seconds(600), &heartbeat_now};

bool websocket_mode() {
    return Config::option("allow-websocket") == "Y";
}

// The TLS of a plain request through an https proxy belongs to the proxy connection.
std::string tls_cache_key(const std::string& url) {
    const auto proxy = zels_http::proxy_setting();
    if (proxy && (url.starts_with("ws://") || url.starts_with("http://")) &&
        proxy->proxy.size() >= 8 && proxy->proxy.starts_with("https://"))
        return proxy->proxy;
    return url;
}

zel_common::Result<std::string> as_text(zel_common::Result<DirectResponse> outcome) {
    if (!outcome) return std::move(outcome).error();
    return std::move(outcome->body);
}

}  // namespace

std::string http_result_summary(const zel_common::Result<DirectResponse>& outcome) {
    if (outcome) return fmt::format("Ok({})", outcome->status);
    std::string out = "Err(\"";
    for (char c : outcome.error().message()) {
        // Quotes and backslashes get a backslash in front, so the closing quote of the summary
        // stays unambiguous.
        if (c == '"' || c == '\\') {
            out += '\\';
            // The cast matters where char is signed: bytes of 0x80 and above would be negative,
            // count as below 0x20 and break up UTF-8 text.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            zel_common::append_control_escape(out, static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\")";
}

asio::awaitable<zel_common::Result<DirectResponse>> direct_http_request(std::string url,
                                                                        std::string body,
                                                                        std::string header) {
    const std::string tls_url = tls_cache_key(url);
    const auto kind = zel_common::tls::cached_tls_kind(tls_url);
    // The cached flag is passed twice below: once as the value to try first and once as the value
    // to return to when the TLS kind changes.
    const auto accept_invalid = zel_common::tls::cached_tls_accept_invalid(tls_url);
    auto response = co_await http_request_with_tls_fallback(
        url, tls_url, std::move(body), std::move(header), kind, accept_invalid, accept_invalid);
    if (!response) co_return std::move(response).error();
    co_return DirectResponse{static_cast<std::uint16_t>(response->status),
                             zel_common::utf8_lossy(response->body)};
}

asio::awaitable<zel_common::Result<std::string>> http_request_with_fallback(std::string url,
                                                                            std::string body,
                                                                            std::string header) {
    // On this road the proxy's result is final, error included; no direct request follows.
    if (zel_common::config::is_builtin_option_yes("use-raw-tcp-for-api") && !websocket_mode() &&
        is_api_server_url(url))
        co_return co_await tcp_proxy_request(std::move(url), std::move(body), std::move(header));

    // url, body and header are copied here because the proxy attempt below needs them again.
    auto direct = co_await direct_http_request(url, body, header);
    // A 4xx answer also ends here as a success, so callers get its body and not its status.
    if (direct && direct->status <= kServerErrorAbove) co_return std::move(direct->body);
    if (websocket_mode() || !is_api_server_url(url)) co_return as_text(std::move(direct));

    if (auto suffix = heartbeat_throttle(url, FALLING_BACK))
        ZLOG_WARN(kTarget, "HTTP {} to {} failed or 5xx (result: {}), trying TCP proxy fallback{}",
                  "POST", url_for_log(url), http_result_summary(direct), *suffix);
    auto proxied = co_await tcp_proxy_request(url, std::move(body), std::move(header));
    if (proxied) co_return std::move(proxied.value());
    if (auto suffix = heartbeat_throttle(url, FALLBACK_FAILED))
        ZLOG_WARN(kTarget, "TCP proxy fallback also failed: {}{}", proxied.error().message(),
                  *suffix);
    // The direct outcome is returned, not the proxy's error, which appears only in the warning
    // above.
    co_return as_text(std::move(direct));
}

}  // namespace lumavane::common
