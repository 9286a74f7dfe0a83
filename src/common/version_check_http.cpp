// The version check's exchange with the version service.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/version_check.hpp"
#include "os/os_version.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/fatal.hpp"
#include "zel_common/fingerprint.hpp"
#include "zel_common/tls/tls_cache.hpp"
#include "zels_http/http_client/http_client.hpp"

namespace lumavane::common {
namespace {

namespace asio = boost::asio;
using zels_http::TlsType;

// The order counts: memoised_fingerprint joins these names into its cache key and passes the same
// list to device_fingerprint.
const std::vector<std::string>& fingerprint_parts() {
    static const std::vector<std::string> parts{
        "eol",       "endianness", "brand", "speed_max", "cores", "physical_cores",
        "mem_total", "platform",   "arch",  "id",        "addr"};
    return parts;
}

// Looks in the shared cache first and computes the bytes on a miss. The computation sits between
// the read and the write, not inside either, so two threads that both miss may both compute it;
// emplace then keeps the entry stored first.
std::vector<std::uint8_t> memoised_fingerprint() {
    std::string key;
    for (const auto& p : fingerprint_parts()) key += p;
    auto& memo = zel_common::FINGERPRINT_CACHE;
    auto known = memo.read([&](const auto& map) -> std::optional<std::vector<std::uint8_t>> {
        if (auto it = map.find(key); it != map.end()) return it->second;
        return std::nullopt;
    });
    if (known) return *known;
    auto bytes = zel_common::device_fingerprint(fingerprint_parts());
    memo.write([&](auto& map) { map.emplace(key, bytes); });
    return bytes;
}

// build_version_check_request's JSON step: the body with its content type.
zels_http::HttpRequest json_post(const std::string& url, const std::string& body) {
    zels_http::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    return request;
}

using Clock = std::chrono::steady_clock;

// Never redirected to plain http, the reply read only up to its limit, and the whole exchange
// (connecting, sending, the reply's header and body) over by `deadline`.
std::shared_ptr<zels_http::AsyncHttpClient> strict_client(TlsType kind,
                                                          Clock::time_point deadline) {
    // The client built here serves just as a source of settings for this TLS kind. They are
    // tightened below and given to a second client, which is the one returned.
    auto settings = zels_http::build_async_http_client(kind, false)->settings();
    settings.https_only_redirects = true;
    settings.max_body_bytes = zel_common::build_settings::kMaxVersionReplyBytes;
    // The time left is rounded up, so 0.2 ms becomes 1 ms, and a deadline already 5 ms past gives
    // zero instead of a negative timeout.
    settings.timeout =
        std::max(std::chrono::milliseconds::zero(),
                 std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    return std::make_shared<zels_http::AsyncHttpClient>(settings);
}

asio::awaitable<zels_http::HttpResult<zels_http::HttpResponse>> post(TlsType kind,
                                                                     const std::string& url,
                                                                     const std::string& body,
                                                                     Clock::time_point deadline) {
    // Held in a local so that the client outlives the awaited call. `url` and `body` are
    // references, so the awaiting caller has to keep them alive as well.
    auto client = strict_client(kind, deadline);
    co_return co_await client->execute(json_post(url, body));
}

// Sends the request, with a second TLS kind as fallback, then reads, checks and applies the reply.
// Any failure returns before apply_version_check_reply, which leaves the pending URL as it was.
asio::awaitable<zel_common::Status> run_version_check() {
    const std::string body = write_version_check_request(build_version_check_request());
    // No version host holds the update thread, and the update lock with it, past this.
    const auto deadline =
        Clock::now() + zel_common::build_settings::update_limits().version_check_deadline;
    const std::string url = version_check_url();
    auto cached = zel_common::tls::cached_tls_kind(url);
    TlsType kind = cached.value_or(TlsType::BuiltinTls);
    auto sent = co_await post(kind, url, body, deadline);
    if (sent) {
        zel_common::tls::upsert_tls_cache(url, kind, false);
    } else if (!cached && sent.error().is_request()) {
        sent = co_await post(TlsType::PlatformTls, url, body, deadline);
        if (sent) zel_common::tls::upsert_tls_cache(url, TlsType::PlatformTls, false);
    }
    if (!sent) co_return zel_common::make_error(sent.error().detailed());
    auto reply = parse_version_check_response(sent.value().body);
    if (!reply) co_return std::move(reply).error();
    // Has to come before the reply is applied, since that step copies the URL into a UI event and
    // the store.
    if (auto sane = check_release_url_length(*reply); !sane) co_return sane;
    apply_version_check_reply(*reply);
    co_return zel_common::Status{};
}

}  // namespace

// `os`, `arch` and `typ` keep the defaults of the struct.
VersionCheckRequest build_version_check_request() {
    VersionCheckRequest request;
    request.os_version = os::os_product_version();
    request.device_id = memoised_fingerprint();
    return request;
}

// Blocks the calling thread until the coroutine is done. The completion handler may capture
// `result` by reference because io.run() returns before the local goes away.
zel_common::Status run_version_check_blocking() {
    std::optional<zel_common::Status> result;
    try {
        asio::io_context io(1);
        asio::co_spawn(io, run_version_check(),
                       [&](std::exception_ptr failure, zel_common::Status status) {
                           // An exception thrown inside the coroutine arrives here as a pointer
                           // and becomes an ordinary error, so it does not reach the catch below.
                           if (failure) {
                               result = zel_common::make_error("version check failed");
                           } else {
                               result = std::move(status);
                           }
                       });
        io.run();
    } catch (const std::exception&) {
        zel_common::fatal("liblumavane::common", "Failed building the Runtime");
    }
    if (!result) return zel_common::make_error("version check did not finish");
    return std::move(*result);
}

}  // namespace lumavane::common
