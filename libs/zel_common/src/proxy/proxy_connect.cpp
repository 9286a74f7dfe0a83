// Opening a tunnel to a target through the configured proxy.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "zel_common/log.hpp"
#include "zel_common/proxy/handshake.hpp"
#include "zel_common/tcp/tcp_socket.hpp"
#include "zel_common/tls/builtin_tls.hpp"
#include "zel_common/tls/platform_tls.hpp"
#include "zel_common/tls/tls_cache.hpp"

namespace zel_common::proxy {
namespace {

constexpr const char* kTarget = "zel_common::proxy";
using tls::TlsType;

// What the TLS cache knows about accepting invalid certificates for a proxy. Unknown is a state of
// its own because it is what permits the second try in https_proxy_connect_with_fallback.
enum class Answer { No, Yes, Unknown };

Answer answer_of(std::optional<bool> flag) {
    if (!flag) return Answer::Unknown;
    return *flag ? Answer::Yes : Answer::No;
}

// Flattens a failure to its message; the kind and the number survive just as far as text() prints
// them.
Error failure_error(const ProxyFailure& f) {
    return make_error(f.text());
}

template <class T>
Result<T> from_proxy(ProxyResult<T> r) {
    if (!r) return failure_error(r.error());
    return std::move(r.value());
}

// Checks length and characters: 253 in total, 63 in a label, with underscores allowed. "a..b" and
// ".a" fail on the empty label, while a single trailing dot, as in "example.com.", passes.
bool valid_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
        if (++label > 63) return false;
    }
    return true;
}

// State of one try at an https proxy. `client` is borrowed and must outlive the coroutines that
// use it. `connection` holds a socket that is already open, or nothing when the try has to open
// its own.
struct HttpsAttempt {
    std::optional<tcp::socket> connection;
    tcp::endpoint bind;
    tcp::endpoint proxy;
    const ProxyClient* client;
    ProxyTarget target;
    std::string url;
    bool was_cached = false;
    // The setting this try runs with. `accept_invalid_first` keeps the cached answer unchanged
    // across retries, for the final platform TLS try.
    Answer accept_invalid_try = Answer::Unknown;
    Answer accept_invalid_first = Answer::Unknown;
};

asio::awaitable<Result<ByteStream>> connect_inside_tls(ByteStream tls_stream,
                                                       const HttpsAttempt& a) {
    auto r = co_await http_connect_handshake(std::move(tls_stream), a.client->kind, a.target);
    co_return from_proxy(std::move(r));
}

// Platform TLS to the proxy, then CONNECT, on a connection of its own.
asio::awaitable<Result<ByteStream>> platform_attempt(tcp::socket connection, const HttpsAttempt& a,
                                                     bool accept_invalid) {
    ByteStream plain = ByteStream::from_tcp(std::move(connection));
    // Taken before `plain` is moved into the road, because the deadline needs the layer itself to
    // act on while the handshake owns the stream.
    ByteStreamImpl* guarded = plain.layer();
    // The lambda has no captures on purpose: coroutine parameters are kept in the coroutine frame,
    // whereas captures live in the closure object and could be gone after a suspension. `a` is
    // still a reference, so the caller must keep it alive.
    auto road = [](ByteStream plain, const HttpsAttempt& a,
                   bool accept_invalid) -> asio::awaitable<Result<ByteStream>> {
        auto tls = co_await tls::platform_tls_connect(
            std::move(plain), proxy_host_name(a.client->kind), accept_invalid);
        if (!tls) {
            const error_code& code = tls.error().code;
            ProxyFailure f{ProxyFailure::Kind::PlatformTlsError, code.message(),
                           static_cast<std::uint64_t>(static_cast<std::int64_t>(code.value()))};
            co_return failure_error(f);
        }
        co_return co_await connect_inside_tls(std::move(*tls), a);
    };
    auto r = co_await within_deadline(guarded, a.client->timeout_ms,
                                      road(std::move(plain), a, accept_invalid));
    // The cache is updated after both TLS and CONNECT have succeeded, so a failed try leaves no
    // entry behind.
    if (r) upsert_tls_cache(a.url, TlsType::PlatformTls, accept_invalid);
    co_return r;
}

asio::awaitable<Result<ByteStream>> https_proxy_connect(tcp::endpoint bind, tcp::endpoint proxy,
                                                        const HttpsAttempt& a, Answer answer) {
    auto connection = co_await connect_with_timeout(bind, proxy, a.client->timeout_ms);
    if (!connection) co_return connection.error();
    // Unknown counts as No here, so certificates are checked unless the cached answer is Yes.
    co_return co_await platform_attempt(std::move(connection.value()), a, answer == Answer::Yes);
}

// With nothing cached there are up to three tries: built-in TLS with certificate checks, built-in
// TLS without them, then platform TLS. The first uses the connection it is given and each later
// one opens its own. Connecting and handshaking have separate deadlines, so with 5000 ms the whole
// sequence can last several times that long.
asio::awaitable<Result<ByteStream>> https_proxy_connect_with_fallback(
    std::unique_ptr<HttpsAttempt> a) {
    if (!a->connection) {
        auto connection = co_await connect_with_timeout(a->bind, a->proxy, a->client->timeout_ms);
        if (!connection) co_return connection.error();
        a->connection.emplace(std::move(connection.value()));
    }
    ByteStream plain = ByteStream::from_tcp(std::move(*a->connection));
    a->connection.reset();
    ByteStreamImpl* guarded = plain.layer();
    bool accept_invalid = a->accept_invalid_try == Answer::Yes;

    bool deadline_passed = false;
    auto road = [](ByteStream plain, const HttpsAttempt& a,
                   bool accept_invalid) -> asio::awaitable<Result<ByteStream>> {
        std::string name = proxy_host_name(a.client->kind);
        error_code ec;
        (void)asio::ip::make_address(name, ec);
        // An IP literal skips the name check. The brackets of an IPv6 host are already removed by
        // proxy_host_name, so make_address can read it.
        if (ec && !valid_dns_name(name))
            co_return failure_error(
                ProxyFailure{ProxyFailure::Kind::AddressResolutionFailed, "invalid dns name"});
        auto config = tls::tls_client_config(accept_invalid);
        if (!config) co_return failure_error(io_failure(config.error().full()));
        auto tls = co_await tls::builtin_tls_connect(std::move(plain), name, config.value());
        if (!tls) co_return failure_error(io_failure(tls.error().full()));
        co_return co_await connect_inside_tls(std::move(tls.value()), a);
    };
    {
        // Closing the layer is what ends a handshake that hangs: its pending read or write then
        // completes with an error and `road` returns.
        Watchdog watchdog(guarded->executor(), deadline_after(a->client->timeout_ms),
                          [guarded] { guarded->close(); });
        auto r = co_await road(std::move(plain), *a, accept_invalid);
        deadline_passed = watchdog.expired();
        // Disarmed before any retry, because the retry is awaited inside this scope. A watchdog
        // still running would measure the old deadline during the new try.
        watchdog.disarm();
        // A passed deadline overrides the result, even a success, since the stream has been
        // closed. It also ends the sequence without a fallback.
        if (deadline_passed) co_return make_error(kDeadlineElapsed);
        if (r) {
            upsert_tls_cache(a->url, TlsType::BuiltinTls, accept_invalid);
            co_return r;
        }
        // Just an Unknown setting is retried, and the retry runs with Yes, so the recursion goes
        // one level deep at most.
        if (a->accept_invalid_try == Answer::Unknown) {
            ZLOG_WARN(kTarget,
                      "Falling back to BuiltinTls accepting invalid certificates for HTTPS proxy "
                      "server {}: {}",
                      a->url, r.error().full());
            // `connection` is left empty because the failed handshake used up the old socket; the
            // nested call connects again.
            auto next = std::make_unique<HttpsAttempt>();
            next->bind = a->bind;
            next->proxy = a->proxy;
            next->client = a->client;
            next->target = a->target;
            next->url = a->url;
            next->was_cached = a->was_cached;
            next->accept_invalid_first = a->accept_invalid_first;
            next->accept_invalid_try = Answer::Yes;
            co_return co_await https_proxy_connect_with_fallback(std::move(next));
        }
        // A cached TLS kind means that built-in TLS has worked for this proxy before, so its error
        // is returned and platform TLS is not tried.
        if (a->was_cached) co_return r;
        ZLOG_WARN(kTarget, "Falling back to PlatformTls for HTTPS proxy server {}: {}", a->url,
                  r.error().full());
    }
    // Passes the cached answer and not the Yes of the second try: when nothing was cached,
    // platform TLS checks certificates again.
    co_return co_await https_proxy_connect(a->bind, a->proxy, *a, a->accept_invalid_first);
}

}  // namespace

// An http or https server is looked up on each call, which blocks the thread; a socks5 address was
// resolved when its URL was read.
ProxyResult<tcp::endpoint> resolve_proxy_addr(const ProxyClient& client) {
    ZLOG_TRACE(kTarget, "Resolving socket address");
    switch (client.kind.scheme) {
        case ProxyKind::Scheme::Http:
            return resolve_proxy_server(client.kind.server, 80);
        case ProxyKind::Scheme::Https:
            return resolve_proxy_server(client.kind.server, 443);
        case ProxyKind::Scheme::Socks5:
            return client.kind.socks_address;
    }
    return client.kind.socks_address;
}

// Yields an endpoint for an IP literal and a host with a port for a name. The name is not resolved
// here, so that is left to the proxy.
ProxyResult<ProxyTarget> parse_proxy_target(std::string_view text) {
    auto invalid = [](const char* why) {
        return ProxyFailure{ProxyFailure::Kind::TargetParseError,
                            fmt::format("Target address is invalid: {}", why)};
    };
    ProxyTarget target;
    error_code ec;
    if (text.starts_with('[')) {
        // Bracketed IPv6: in "[2001:db8::1]:443" the address lies between the bracket and "]:",
        // and the port follows.
        auto close = text.find("]:");
        if (close != std::string_view::npos) {
            auto addr = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
            std::string_view port = text.substr(close + 2);
            // The length and digit checks must precede std::stoul, which throws on text without
            // digits or on an overflowing value.
            if (!ec && !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string_view::npos &&
                std::stoul(std::string(port)) <= 65535) {
                target.address =
                    tcp::endpoint(addr, static_cast<std::uint16_t>(std::stoul(std::string(port))));
                return target;
            }
        }
    }
    // The last colon separates the port, so colons further left stay in the host.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid("invalid address format");
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
        return invalid("invalid address format");
    unsigned long p = std::stoul(std::string(port));
    if (p > 65535) return invalid("invalid address format");
    // A control character could end the CONNECT request line early and add header fields.
    for (char c : host)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ')
            return invalid("invalid address format");
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (!ec) {
        target.address = tcp::endpoint(v4, static_cast<std::uint16_t>(p));
        return target;
    }
    // 255 bytes is the longest name that fits the one-byte length field of a SOCKS5 request.
    if (host.size() >= 256) return invalid("overlong domain");
    target.host = std::string(host);
    target.port = static_cast<std::uint16_t>(p);
    return target;
}

asio::awaitable<Result<tcp::socket>> connect_with_timeout(tcp::endpoint bind, tcp::endpoint proxy,
                                                          std::uint64_t timeout_ms) {
    auto executor = co_await asio::this_coro::executor;
    auto made = create_tcp_socket(executor, bind);
    if (!made) co_return make_error(made.error().message);
    tcp::socket socket = std::move(made.value());
    error_code ec;
    // The handler refers to the local `socket`, so the watchdog has to be disarmed before the
    // socket is moved out at the end.
    Watchdog watchdog(executor, deadline_after(timeout_ms), [&socket] {
        error_code ignored;
        socket.close(ignored);
    });
    auto [cec] = co_await socket.async_connect(proxy, asio::as_tuple(asio::use_awaitable));
    bool expired = watchdog.expired();
    watchdog.disarm();
    // Tested before `cec`, because a connect cut off by the watchdog reports an aborted operation,
    // and the caller should see the deadline instead.
    if (expired) co_return make_error(kDeadlineElapsed);
    if (cec) co_return make_error(cec.message());
    socket.set_option(tcp::no_delay(true), ec);  // best effort
    co_return std::move(socket);
}

// Everything that can be refused from the text alone is checked before a socket is opened.
// `client` is held by reference and must stay valid until the coroutine ends.
asio::awaitable<Result<ProxyConnection>> connect(const ProxyClient& client,
                                                 std::string_view target_text,
                                                 std::optional<tcp::endpoint> local) {
    ZLOG_TRACE(kTarget, "Connect to proxy server");
    auto proxy = resolve_proxy_addr(client);
    if (!proxy) co_return failure_error(proxy.error());
    auto target = parse_proxy_target(target_text);
    if (!target) co_return failure_error(target.error());
    if (auto checked = check_credentials(client.kind); !checked)
        co_return failure_error(checked.error());
    // Without a given local endpoint it binds to the unspecified address of the proxy's own
    // family, since an IPv4 socket cannot reach an IPv6 proxy. Port 0 lets the system choose.
    tcp::endpoint bind = local ? *local
                               : tcp::endpoint(proxy.value().address().is_v4()
                                                   ? tcp::endpoint(tcp::v4(), 0).address()
                                                   : tcp::endpoint(tcp::v6(), 0).address(),
                                               0);
    auto first = co_await connect_with_timeout(bind, proxy.value(), client.timeout_ms);
    if (!first) co_return first.error();
    error_code ec;
    // Read while the socket is still at hand, before it moves into a stream. For https it
    // describes this first connection, even if a later try opens another one.
    tcp::endpoint local_address = first.value().local_endpoint(ec);
    if (ec) co_return make_error(ec.message());

    switch (client.kind.scheme) {
        case ProxyKind::Scheme::Http: {
            ZLOG_TRACE(kTarget, "Connect to remote http proxy server: {}",
                       endpoint_text(proxy.value()));
            ByteStream plain = ByteStream::from_tcp(std::move(first.value()));
            ByteStreamImpl* guarded = plain.layer();
            // Without captures for the same reason as in platform_attempt; `target` is passed by
            // value and so lives in the coroutine frame.
            auto road = [](ByteStream plain, const ProxyClient& client,
                           ProxyTarget target) -> asio::awaitable<Result<ByteStream>> {
                co_return from_proxy(
                    co_await http_connect_handshake(std::move(plain), client.kind, target));
            };
            auto r = co_await within_deadline(guarded, client.timeout_ms,
                                              road(std::move(plain), client, target.value()));
            if (!r) co_return r.error();
            co_return ProxyConnection{std::move(r.value()), local_address};
        }
        case ProxyKind::Scheme::Https: {
            ZLOG_TRACE(kTarget, "Connect to remote https proxy server: {}",
                       endpoint_text(proxy.value()));
            std::string url = fmt::format("https://{}", proxy_server_address(client.kind));
            auto kind = tls::cached_tls_kind(url);
            Answer answer = answer_of(tls::cached_tls_accept_invalid(url));
            HttpsAttempt base;
            base.bind = bind;
            base.proxy = proxy.value();
            base.client = &client;
            base.target = target.value();
            base.url = url;
            if (kind == TlsType::Plain)
                co_return make_error("The Plain TLS kind is unreachable for an HTTPS proxy");
            // Platform TLS worked last time, so built-in TLS is skipped. There is no fallback on
            // this road: its error goes straight to the caller.
            if (kind == TlsType::PlatformTls) {
                // The first connection stays open, idle, until this road ends.
                tcp::socket idle = std::move(first.value());
                auto r = co_await https_proxy_connect(bind, proxy.value(), base, answer);
                error_code ignored;
                idle.close(ignored);
                if (!r) co_return r.error();
                co_return ProxyConnection{std::move(r.value()), local_address};
            }
            auto attempt = std::make_unique<HttpsAttempt>(std::move(base));
            attempt->connection.emplace(std::move(first.value()));
            // At this point `kind` is either built-in TLS or empty, so this records whether
            // built-in TLS has succeeded before.
            attempt->was_cached = kind.has_value();
            attempt->accept_invalid_try = answer;
            attempt->accept_invalid_first = answer;
            auto r = co_await https_proxy_connect_with_fallback(std::move(attempt));
            if (!r) co_return r.error();
            co_return ProxyConnection{std::move(r.value()), local_address};
        }
        case ProxyKind::Scheme::Socks5: {
            ZLOG_TRACE(kTarget, "Connect to remote socket5 proxy server: {}",
                       endpoint_text(proxy.value()));
            ByteStream plain = ByteStream::from_tcp(std::move(first.value()));
            ByteStreamImpl* guarded = plain.layer();
            auto r = co_await within_deadline(
                guarded, client.timeout_ms,
                socks5_handshake(std::move(plain), target.value(), client.kind.credentials));
            if (!r) co_return r.error();
            co_return ProxyConnection{std::move(r.value()), local_address};
        }
    }
    co_return make_error("unknown proxy kind");
}

}  // namespace zel_common::proxy
