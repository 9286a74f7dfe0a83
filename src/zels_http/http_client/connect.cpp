/*
 * Opens the stream one HTTP request travels on and turns failures into Request errors that carry
 * only a cause. open_stream chooses between a custom opener, a direct connection and a proxy;
 * behind a proxy it sets up a SOCKS5 or CONNECT tunnel, or marks the stream for forwarding, and
 * TLS to an https target comes last. Apart from the opener, the steps share one absolute deadline,
 * so a slow step leaves less time for those after it.
 */
#include "zels_http/http_client/connect.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "zel_common/deadline.hpp"
#include "zel_common/proxy/handshake.hpp"
#include "zel_common/socket_client/name_lookup.hpp"
#include "zel_common/tls/builtin_tls.hpp"
#include "zel_common/tls/platform_tls.hpp"

namespace lumavane::zels_http::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using zel_common::ByteStream;
using zel_common::error_code;

// `url` stays empty here; the caller in the exchange code adds it and sets `timed_out` from the
// cause.
HttpError request_error(std::string cause) {
    HttpError e;
    e.kind = HttpError::Kind::Request;
    e.cause = std::move(cause);
    return e;
}

// UINT64_MAX stands for no limit. Fractions are cut off, so 0.9 ms left already counts as 0.
std::uint64_t remaining_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return UINT64_MAX;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *deadline - std::chrono::steady_clock::now())
                    .count();
    return left <= 0 ? 0 : static_cast<std::uint64_t>(left);
}

asio::awaitable<HttpResult<tcp::socket>> connect_host(
    const std::string& host, std::uint16_t port,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Bounded by the request's deadline; a hung look-up holds back no other request.
    auto results = co_await zel_common::lookup_host(
        host, port, deadline.value_or(std::chrono::steady_clock::time_point::max()));
    if (!results) {
        std::string why = results.error().full();
        // The deadline text must pass through without the "dns error" prefix, because timeouts are
        // recognised by comparing the whole cause with it.
        if (why == zel_common::kDeadlineElapsed) co_return request_error(why);
        co_return request_error(fmt::format("dns error: {}", why));
    }
    std::string last = "no address";
    // Addresses are tried in the order the look-up gave, and the first that connects wins. If none
    // does, the last failure is reported, or "no address" for an empty list.
    for (const auto& ep : results.value()) {
        // The local address has to be of the same family as the remote one; port 0 lets the system
        // choose.
        tcp::endpoint bind(ep.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                : asio::ip::address(asio::ip::address_v6::any()),
                           0);
        auto socket =
            co_await zel_common::proxy::connect_with_timeout(bind, ep, remaining_ms(deadline));
        if (socket) co_return std::move(socket.value());
        last = socket.error().full();
        // With the deadline gone, further addresses would have no time left.
        if (last == zel_common::kDeadlineElapsed) break;
    }
    co_return request_error(last);
}

asio::awaitable<HttpResult<ByteStream>> add_tls(ByteStream plain, TlsType kind, bool accept_invalid,
                                                const std::string& server_name) {
    if (kind == TlsType::PlatformTls) {
        auto outcome = co_await zel_common::tls::platform_tls_connect(std::move(plain), server_name,
                                                                      accept_invalid);
        if (!outcome)
            co_return request_error(
                fmt::format("platform TLS: {}", outcome.error().code.message()));
        co_return std::move(*outcome);
    }
    auto config = zel_common::tls::tls_client_config(accept_invalid);
    if (!config) co_return request_error(config.error().full());
    auto r = co_await zel_common::tls::builtin_tls_connect(std::move(plain), server_name,
                                                           config.value());
    if (!r) co_return request_error(r.error().full());
    co_return std::move(r.value());
}

// Bounds the TLS handshake by the request's deadline.
asio::awaitable<HttpResult<ByteStream>> add_tls_within(
    ByteStream plain, TlsType kind, bool accept_invalid, const std::string& server_name,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) co_return co_await add_tls(std::move(plain), kind, accept_invalid, server_name);
    // The pointer is taken before `plain` is moved away, since the watchdog needs it during the
    // handshake. Closing the layer is what makes a hanging handshake return.
    auto* layer = plain.layer();
    zel_common::Watchdog watchdog(layer->executor(), *deadline, [layer] { layer->close(); });
    auto r = co_await add_tls(std::move(plain), kind, accept_invalid, server_name);
    bool expired = watchdog.expired();
    watchdog.disarm();
    // Expiry is tested before the result, because a handshake cut off by the close would otherwise
    // report some unrelated stream error.
    if (expired) co_return request_error(zel_common::kDeadlineElapsed);
    co_return r;
}

}  // namespace

asio::awaitable<HttpResult<OpenedStream>> open_stream(
    const ClientSettings& settings, const Target& target,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Plain says nothing about https targets or https proxies, which still need a TLS
    // implementation.
    TlsType kind = settings.kind == TlsType::Plain ? TlsType::BuiltinTls : settings.kind;
    OpenedStream out;
    // The opener's stream is used as it comes: neither proxy nor TLS is added. It is told whether
    // the target is https and so has to deliver a stream ready for HTTP.
    if (settings.opener) {
        auto opened = co_await settings.opener(target.host, target.port, target.https);
        if (!opened) co_return request_error(opened.error().full());
        out.stream = std::move(opened.value());
        co_return std::move(out);
    }
    if (!settings.proxy) {
        auto socket = co_await connect_host(target.host, target.port, deadline);
        if (!socket) co_return socket.error();
        out.stream = ByteStream::from_tcp(std::move(socket.value()));
    } else {
        const ClientProxy& proxy = *settings.proxy;
        auto socket = co_await connect_host(proxy.host, proxy.port, deadline);
        if (!socket) co_return socket.error();
        out.stream = ByteStream::from_tcp(std::move(socket.value()));
        if (proxy.scheme == ClientProxy::Scheme::Https) {
            // This layer is checked against the proxy's name, the one at the end against the
            // target's. An https target behind an https proxy therefore has TLS inside TLS.
            auto tls = co_await add_tls_within(std::move(out.stream), kind, settings.accept_invalid,
                                               proxy.host, deadline);
            if (!tls) co_return tls.error();
            out.stream = std::move(tls.value());
        }
        zel_common::proxy::ProxyTarget pt;
        error_code ec;
        // A literal IP address is passed on as an endpoint; a name is left for the proxy to
        // resolve, so no local look-up of the target takes place.
        auto address = asio::ip::make_address(target.host, ec);
        if (!ec)
            pt.address = tcp::endpoint(address, target.port);
        else {
            pt.host = target.host;
            pt.port = target.port;
        }
        if (proxy.scheme == ClientProxy::Scheme::Socks5) {
            // Reading the layer in its own statement matters: inside the call, the move of the
            // stream could be evaluated first.
            auto* layer = out.stream.layer();
            auto r = co_await zel_common::proxy::within_deadline(
                layer, remaining_ms(deadline),
                zel_common::proxy::socks5_handshake(std::move(out.stream), pt, proxy.credentials));
            if (!r)
                co_return request_error(fmt::format("socks connect error: {}", r.error().full()));
            out.stream = std::move(r.value());
        } else if (target.https) {
            zel_common::proxy::ProxyKind pk;
            pk.credentials = proxy.credentials;
            auto* layer = out.stream.layer();
            // Wraps the CONNECT handshake so that its error becomes the common Result. The values
            // are parameters, not captures, because a coroutine's frame keeps copies of its
            // parameters but not of the lambda's captures.
            auto road = [](ByteStream s, zel_common::proxy::ProxyKind pk,
                           zel_common::proxy::ProxyTarget pt)
                -> asio::awaitable<zel_common::Result<ByteStream>> {
                auto r = co_await zel_common::proxy::http_connect_handshake(std::move(s), pk, pt);
                if (!r) co_return zel_common::make_error(r.error().text());
                co_return std::move(r.value());
            };
            auto r = co_await zel_common::proxy::within_deadline(
                layer, remaining_ms(deadline), road(std::move(out.stream), pk, pt));
            if (!r)
                co_return request_error(fmt::format("proxy tunnel error: {}", r.error().full()));
            out.stream = std::move(r.value());
        } else {
            // No tunnel is made for plain http. The flag tells the caller to send the absolute URL
            // and the proxy credentials with the request itself.
            out.forward = true;
        }
    }
    if (target.https) {
        auto tls = co_await add_tls_within(std::move(out.stream), kind, settings.accept_invalid,
                                           target.host, deadline);
        if (!tls) co_return tls.error();
        out.stream = std::move(tls.value());
    }
    co_return std::move(out);
}

}  // namespace lumavane::zels_http::detail
