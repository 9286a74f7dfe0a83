// Connecting through the configured proxy: HTTP CONNECT, HTTPS proxies (CONNECT inside TLS,
// with the TLS kind chosen through the per-host cache) and SOCKS5 with RFC 1929 credentials.
// The HTTP clients reuse the single steps.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

#include "zel_common/byte_stream.hpp"
#include "zel_common/deadline.hpp"
#include "zel_common/proxy/proxy.hpp"
#include "zel_common/result.hpp"

namespace zel_common::proxy {

using boost::asio::ip::tcp;

struct ProxyConnection {
    ByteStream tunnel;
    tcp::endpoint local;  // of the first connection to the proxy
};

// ProxyClient::connect: a tunnel to `target` ("host:port", "a.b.c.d:port", "[v6]:port").
boost::asio::awaitable<Result<ProxyConnection>> connect(const ProxyClient& client,
                                                        std::string_view target,
                                                        std::optional<tcp::endpoint> local = {});

ProxyResult<tcp::endpoint> resolve_proxy_addr(const ProxyClient& client);
ProxyResult<ProxyTarget> parse_proxy_target(std::string_view target);

// A TCP connection from `bind` to `proxy` within `timeout_ms`, with TCP_NODELAY.
boost::asio::awaitable<Result<tcp::socket>> connect_with_timeout(tcp::endpoint bind,
                                                                 tcp::endpoint proxy,
                                                                 std::uint64_t timeout_ms);

// CONNECT on `connection`; the result reads first whatever the proxy sent after its header.
// No deadline of its own: callers bound it.
boost::asio::awaitable<ProxyResult<ByteStream>> http_connect_handshake(ByteStream connection,
                                                                       const ProxyKind& kind,
                                                                       const ProxyTarget& target);

// RFC 1928 CONNECT, with RFC 1929 user name and password when given. No deadline of its own.
boost::asio::awaitable<Result<ByteStream>> socks5_handshake(
    ByteStream connection, const ProxyTarget& target,
    const std::optional<Credentials>& credentials);

// An IPv6 socket address for `target`: the first IPv6 answer for "<address>.<domain>" (the
// wildcard DNS domain of zel_common/build_settings.hpp) with the
// target's port, looked up off the run time's thread within `timeout_ms` ("deadline has
// elapsed"). A look-up error comes back as it is.
boost::asio::awaitable<Result<tcp::endpoint>> resolve_target_addr(tcp::endpoint target,
                                                                  std::uint64_t timeout_ms);

// Runs `op` (which uses `guarded`) under a deadline of `timeout_ms` that closes `guarded` when it
// passes; the result is then "deadline has elapsed".
template <class T>
boost::asio::awaitable<Result<T>> within_deadline(ByteStreamImpl* guarded, std::uint64_t timeout_ms,
                                                  boost::asio::awaitable<Result<T>> op) {
    Watchdog watchdog(guarded->executor(), deadline_after(timeout_ms),
                      [guarded] { guarded->close(); });
    Result<T> r = co_await std::move(op);
    bool expired = watchdog.expired();
    watchdog.disarm();
    if (expired) co_return make_error(kDeadlineElapsed);
    co_return r;
}

}  // namespace zel_common::proxy
