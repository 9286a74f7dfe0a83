#include "common/http_tls_fallback.hpp"

#include <boost/url/parse.hpp>

#include <atomic>

#include "zel_common/log.hpp"
#include "zel_common/throttled_counter.hpp"
#include "zel_common/tls/tls_cache.hpp"

namespace lumavane::common {
namespace {

constexpr const char* kTarget = "liblumavane::common";
using zels_http::TlsType;

std::atomic<zel_common::ThrottledCounter::NowFn> g_clock{nullptr};

zel_common::ThrottledCounter::Clock::time_point counter_now() {
    auto clock = g_clock.load();
    return clock ? clock() : zel_common::ThrottledCounter::Clock::now();
}

constinit zel_common::ThrottledCounter ACCEPT_INVALID_RETRY{std::chrono::seconds(600), &counter_now};
constinit zel_common::ThrottledCounter PLATFORM_TLS_RETRY{std::chrono::seconds(600), &counter_now};

zel_common::ThrottledCounter& accept_invalid_counter() { return ACCEPT_INVALID_RETRY; }
zel_common::ThrottledCounter& platform_counter() { return PLATFORM_TLS_RETRY; }

bool is_heartbeat(const std::string& url) {
    auto r = boost::urls::parse_uri(url);
    return r && r->encoded_path().ends_with("/api/heartbeat");
}

// Whether to log, and the suffix to add: heartbeat warnings go through their counter.
std::optional<std::string> throttle(const std::string& url, zel_common::ThrottledCounter& counter) {
    if (!is_heartbeat(url)) return std::string();
    auto t = counter.tick();
    if (!t.report) return std::nullopt;
    return zel_common::ThrottledCounter::suffix(t.count);
}

}  // namespace

void set_fallback_clock_for_test(zel_common::ThrottledCounter::NowFn now) { g_clock.store(now); }

boost::asio::awaitable<zel_common::Result<zels_http::HttpResponse>> http_request_with_tls_fallback(
    std::string url, std::string tls_url, std::string body, std::string header, std::optional<TlsType> kind,
    std::optional<bool> accept_invalid, std::optional<bool> initial_accept_invalid) {
    TlsType used_kind = kind.value_or(TlsType::BuiltinTls);
    bool used_flag = accept_invalid.value_or(false);
    auto client = zels_http::build_async_http_client(used_kind, used_flag);

    zels_http::HttpRequest request;
    request.method = "POST";
    request.url = url;
    if (!header.empty()) {
        auto first = header.find(": ");
        if (first != std::string::npos && header.find(": ", first + 2) == std::string::npos)
            request.headers.emplace_back(header.substr(0, first), header.substr(first + 2));
    }
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;

    auto response = co_await client->execute(std::move(request));
    if (response) {
        zel_common::tls::upsert_tls_cache(tls_url, used_kind, used_flag);
        co_return std::move(response.value());
    }
    const auto& err = response.error();
    if (err.is_request() && (!kind || !accept_invalid)) {
        if (!accept_invalid) {
            if (auto suffix = throttle(url, accept_invalid_counter()))
                ZLOG_WARN(kTarget, "HTTP request failed: {}, try again, danger accept invalid cert{}", err.detailed(),
                          *suffix);
            co_return co_await http_request_with_tls_fallback(url, tls_url, body, header, kind, true,
                                                              initial_accept_invalid);
        }
        if (auto suffix = throttle(url, platform_counter()))
            ZLOG_WARN(kTarget, "HTTP request failed: {}, try again with PlatformTls{}", err.detailed(), *suffix);
        co_return co_await http_request_with_tls_fallback(url, tls_url, body, header, TlsType::PlatformTls,
                                                          initial_accept_invalid, initial_accept_invalid);
    }
    co_return zel_common::make_error(err.detailed());
}

}  // namespace lumavane::common
