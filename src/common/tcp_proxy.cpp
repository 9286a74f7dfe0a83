/*
 * Carries one HTTP request inside a rendezvous message and hands back the message that answers it.
 * tcp_proxy_request turns text into headers and bytes, send_http_via_tcp_proxy splits the URL and
 * fills in the request, and exchange does the network work. Within exchange the order matters:
 * open, get the key, secure, and only then send and receive. Failures travel up as Result values;
 * an error text inside a delivered response becomes a failure only in tcp_proxy_request.
 */
#include "common/tcp_proxy.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/heartbeat_throttle.hpp"
#include "common/rendezvous_key_exchange.hpp"
#include "common/url_parts.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/config/rendezvous_server.hpp"
#include "zel_common/deadline.hpp"
#include "zel_common/log.hpp"
#include "zel_common/socket_client/socket_client.hpp"
#include "zel_common/utf8.hpp"

namespace lumavane::common {
namespace {

namespace asio = boost::asio;
using zel_common::make_error;
using zel_common::config::Config;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "liblumavane::common";
constexpr std::int32_t kRendezvousPort = 21116;

constinit zel_common::ThrottledCounter SENDING_VIA_PROXY{std::chrono::seconds(600), &heartbeat_now};

// Folds ASCII letters alone, so the locale plays no part. Comparing the sizes first keeps b[i] in
// range.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Milliseconds left before `deadline`, none when it has passed.
std::optional<std::uint64_t> left_before(Clock::time_point deadline) {
    const auto now = Clock::now();
    // The clock is read once, so this test and the subtraction below agree. Rounding up then gives
    // at least 1: with 0.4 ms left the result is 1, not a zero timeout.
    if (now >= deadline) return std::nullopt;
    return static_cast<std::uint64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
}

// The arguments are taken by value because the coroutine frame must own them across its
// suspensions. Connecting has its own bound; `deadline` limits the send and the receive.
asio::awaitable<zel_common::Result<TunnelledHttpResponse>> exchange(std::string server,
                                                                    TunnelledHttpRequest request,
                                                                    Clock::time_point deadline) {
    // The request holds the caller's tokens: it goes only over a connection this client has
    // secured with the server's proven key, which WebSocket mode does not exchange.
    if (Config::option("allow-websocket") == "Y")
        co_return make_error("TCP proxy refused: WebSocket mode skips the key exchange");
    auto opened = co_await zel_common::open_transport(server, kTcpProxyConnectTimeoutMs);
    if (!opened) co_return std::move(opened).error();
    // A reference into `opened`, which therefore has to stay alive until the answer has been read.
    zel_common::TransportStream& stream = opened.value();

    const std::string key = co_await rendezvous_server_public_key(true);
    auto secured = co_await secure_rendezvous_connection(stream, key, false);
    if (!secured) co_return std::move(secured).error();
    // Two layers: the Result fails when the key exchange breaks, while a false value means it
    // ended without a secured connection. Both must stop here, before the request is sent.
    if (!*secured)
        co_return make_error(
            "TCP proxy refused: the rendezvous server did not secure the connection");

    auto left = left_before(deadline);
    if (!left) co_return make_error(zel_common::kDeadlineElapsed);
    const auto outgoing = RendezvousEnvelope::holding(std::move(request));
    auto sent = co_await send_within(stream, outgoing, *left);
    if (!sent) co_return std::move(sent).error();

    // Worked out again because sending used up time: if 5 s of 36 s were left and sending took 2
    // s, the answer gets 3 s.
    left = left_before(deadline);
    if (!left) co_return make_error(zel_common::kDeadlineElapsed);
    auto frame = co_await receive_within(stream, *left);
    if (!frame) {
        // A timeout keeps its plain text, so it reads the same as the two deadline checks above;
        // other read errors get the prefix.
        if (frame.error().message() == zel_common::kDeadlineElapsed)
            co_return std::move(frame).error();
        co_return make_error(fmt::format("TCP proxy read error: {}", frame.error().message()));
    }
    // A successful read can still hold no frame, so this test has to come before the double
    // dereference.
    if (!*frame) co_return make_error("TCP proxy connection closed without response");
    auto envelope = RendezvousEnvelope::parse_from_bytes(**frame);
    if (!envelope) co_return std::move(envelope).error();
    if (auto response = envelope->take<TunnelledHttpResponse>()) co_return std::move(*response);
    co_return make_error("Unexpected response from TCP proxy");
}  // the stream is dropped here, on every road

}  // namespace

std::vector<TunnelledHttpHeader> build_tunnelled_headers(std::string_view extra_header) {
    TunnelledHttpHeader content_type{"Content-Type", "application/json"};
    // The first ": " divides the text, so "X-Note: a: b" gives the name "X-Note" and the value "a:
    // b".
    const auto split = extra_header.find(": ");
    if (extra_header.empty() || split == std::string_view::npos) return {content_type};
    TunnelledHttpHeader extra{std::string(extra_header.substr(0, split)),
                              std::string(extra_header.substr(split + 2))};
    // Compared without case so that "content-type: text/plain" replaces the default instead of
    // adding a second content type.
    if (equals_ignoring_case(extra.name, "content-type")) return {extra};
    return {content_type, extra};
}

asio::awaitable<zel_common::Result<TunnelledHttpResponse>> send_http_via_tcp_proxy(
    std::string method, std::string url, std::vector<TunnelledHttpHeader> headers,
    std::vector<std::uint8_t> body) {
    std::string server = Config::rendezvous_server();
    if (server.empty()) co_return make_error("No rendezvous server configured for TCP proxy");
    server = zel_common::format_ipv6_target(server, kRendezvousPort);
    auto parts = parse_url_parts(url);
    if (!parts) co_return std::move(parts).error();

    // The level is tested first, so the throttle counter is left alone while debug logging is off.
    if (zel_common::log::level_may_pass(zel_common::log::Level::Debug)) {
        if (auto suffix = heartbeat_path_throttle(parts->path, SENDING_VIA_PROXY))
            ZLOG_DEBUG(kTarget, "Sending {} {} via TCP proxy to {}{}", method, parts->path, server,
                       *suffix);
    }

    TunnelledHttpRequest request;
    request.method = upper(method);
    request.url = parts->query ? parts->path + "?" + *parts->query : parts->path;
    request.headers = std::move(headers);
    request.body = wire::SharedBytes(std::span(body));
    const auto deadline = zel_common::deadline_after(kTcpProxyTimeLimitMs);
    co_return co_await exchange(std::move(server), std::move(request), deadline);
}

asio::awaitable<zel_common::Result<std::string>> tcp_proxy_request(std::string url,
                                                                   std::string body,
                                                                   std::string header) {
    auto response =
        co_await send_http_via_tcp_proxy("POST", std::move(url), build_tunnelled_headers(header),
                                         std::vector<std::uint8_t>(body.begin(), body.end()));
    if (!response) co_return std::move(response).error();
    // A delivered response can carry an error text of its own, so success of the exchange alone is
    // not enough to return the body.
    if (!response->error.empty())
        co_return make_error(fmt::format("TCP proxy error: {}", response->error));
    const auto& bytes = response->body;
    co_return zel_common::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace lumavane::common
