/*
 * Sends a POST and, on a request error, calls itself again with another TLS choice. An unset kind
 * or accept_invalid marks a choice still open, and each retry fixes one of them, which is what
 * ends the recursion. A choice that gets a response is cached under tls_url, whatever the HTTP
 * status.
 */
#include "common/http_tls_fallback.hpp"

#include "common/heartbeat_throttle.hpp"
#include "zel_common/log.hpp"
#include "zel_common/throttled_counter.hpp"
#include "zel_common/tls/tls_cache.hpp"

namespace lumavane::common {
namespace {

constexpr const char* kTarget = "liblumavane::common";
using zels_http::TlsType;

constinit zel_common::ThrottledCounter ACCEPT_INVALID_RETRY{std::chrono::seconds(600),
                                                            &heartbeat_now};
constinit zel_common::ThrottledCounter PLATFORM_TLS_RETRY{std::chrono::seconds(600),
                                                          &heartbeat_now};

}  // namespace

boost::asio::awaitable<zel_common::Result<zels_http::HttpResponse>> http_request_with_tls_fallback(
    std::string url, std::string tls_url, std::string body, std::string header,
    std::optional<TlsType> kind, std::optional<bool> accept_invalid,
    std::optional<bool> initial_accept_invalid) {
    // With nothing known, the order is BuiltinTls/false, BuiltinTls/true, PlatformTls/false,
    // PlatformTls/true, so four attempts at most. With both values known there is one attempt.
    TlsType used_kind = kind.value_or(TlsType::BuiltinTls);
    bool used_flag = accept_invalid.value_or(false);
    auto client = zels_http::build_async_http_client(used_kind, used_flag);

    zels_http::HttpRequest request;
    request.method = "POST";
    request.url = url;
    if (!header.empty()) {
        // The header is added only if ": " occurs exactly once: "A: b" is sent, while "A: b: c" or
        // text without the separator is dropped.
        auto first = header.find(": ");
        if (first != std::string::npos && header.find(": ", first + 2) == std::string::npos)
            request.headers.emplace_back(header.substr(0, first), header.substr(first + 2));
    }
    request.headers.emplace_back("Content-Type", "application/json");
    // body is copied, since a retry has to send it again.
    request.body = body;

    auto response = co_await client->execute(std::move(request));
    if (response) {
        zel_common::tls::upsert_tls_cache(tls_url, used_kind, used_flag);
        co_return std::move(response.value());
    }
    const auto& err = response.error();
    if (err.is_request() && (!kind || !accept_invalid)) {
        if (!accept_invalid) {
            if (auto suffix = heartbeat_throttle(url, ACCEPT_INVALID_RETRY))
                ZLOG_WARN(kTarget,
                          "HTTP request failed: {}, try again, danger accept invalid cert{}",
                          err.detailed(), *suffix);
            // kind is passed on unchanged, so if it was unset the next failure can still move to
            // PlatformTls.
            co_return co_await http_request_with_tls_fallback(url, tls_url, body, header, kind,
                                                              true, initial_accept_invalid);
        }
        if (auto suffix = heartbeat_throttle(url, PLATFORM_TLS_RETRY))
            ZLOG_WARN(kTarget, "HTTP request failed: {}, try again with PlatformTls{}",
                      err.detailed(), *suffix);
        // Going back to initial_accept_invalid drops the true set by the previous retry, so
        // PlatformTls starts with the flag the caller knew, or with false.
        co_return co_await http_request_with_tls_fallback(
            url, tls_url, body, header, TlsType::PlatformTls, initial_accept_invalid,
            initial_accept_invalid);
    }
    co_return zel_common::make_error(err.detailed());
}

}  // namespace lumavane::common
