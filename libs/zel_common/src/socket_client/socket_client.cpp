/*
 * Opens a connection for a target string and holds the helpers that read and rewrite such strings.
 * open_transport chooses by the form of the target: WebRTC, then WebSocket, then TCP. The TCP path
 * goes through the SOCKS proxy when one is configured; otherwise resolve_target yields a list of
 * addresses, which are tried in order until one connects. The text helpers judge the string by its
 * form alone and look nothing up.
 */
#include "zel_common/socket_client/socket_client.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "zel_common/config/records.hpp"
#include "zel_common/deadline.hpp"
#include "zel_common/proxy/handshake.hpp"
#include "zel_common/proxy/proxy.hpp"
#include "zel_common/socket_client/name_lookup.hpp"

namespace zel_common {
namespace {

namespace asio = boost::asio;

// A signed 32-bit decimal with an optional sign; anything else reads as 0.
std::int32_t port_or_zero(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || (text.size() == 1 && text.front() == '-')) return 0;
    std::string_view digits = text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    std::int32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number outside 32 bits ends here: 2147483648 gives 0, which offset_port treats as no
    // usable port.
    if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
    return value;
}

std::string with_port(std::string_view head, std::int32_t port, std::int32_t offset) {
    // Added in 64 bits because a signed 32-bit sum could overflow, which is undefined; the cast
    // then wraps. The result is not held to the range of real ports.
    auto moved = static_cast<std::int32_t>(static_cast<std::int64_t>(port) + offset);
    return fmt::format("{}:{}", head, moved);
}

// Counts matches that do not overlap. piece must not be empty, or the search would stay at the
// same place for ever.
std::size_t count(std::string_view text, std::string_view piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string_view::npos;
         at = text.find(piece, at + piece.size()))
        ++n;
    return n;
}

// A whole port number as a socket address port: digits with an optional "+", 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text, bool allow_plus) {
    if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Leading zeros pass, so 00080 is 80; 65536 fails the range test, and a number too large for
    // unsigned is caught through ec.
    if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Takes only a numeric address with a port; nullopt can also mean that the text holds a name.
// [1::2]:80 is split at the bracket and colon into 1::2 and 80. Without brackets only IPv4 is
// taken, split at the last colon.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
    error_code ec;
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        auto port = parse_port(text.substr(close + 2), false);
        if (ec || !port) return std::nullopt;
        return tcp::endpoint(address, *port);
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    auto port = parse_port(text.substr(colon + 1), false);
    if (ec || !port) return std::nullopt;
    return tcp::endpoint(address, *port);
}

// setting is a reference used across suspensions, so the caller must keep it alive until this
// ends. Credentials are set only when both parts are non-empty, and before the client is used to
// connect. The target is passed on unresolved.
asio::awaitable<Result<TransportStream>> open_proxied(const config::Socks5Server& setting,
                                                      std::string target,
                                                      std::optional<tcp::endpoint> local,
                                                      std::uint64_t timeout_ms) {
    auto client = proxy::proxy_kind_from_url(setting.proxy, timeout_ms);
    if (!client) co_return make_error(client.error().text());
    if (!setting.username.empty() && !setting.password.empty())
        proxy::proxy_set_auth(client.value().kind, setting.username, setting.password);
    auto connection = co_await proxy::connect(client.value(), target, local);
    if (!connection) co_return std::move(connection).error();
    co_return TransportStream(
        FramedTcpStream(std::move(connection.value().tunnel), connection.value().local));
}

// The pattern's IPv6 literal, matched by hand so that no outside text can make the matcher
// recurse: ([0-9a-fA-F]{1,4}:{1,2})+[0-9a-fA-F]{1,4}, the whole text. Runs of 1 to 4 hex digits
// separated by runs of 1 or 2 colons, at least one separator, a digit run at both ends.
bool is_ipv6_literal(std::string_view text) {
    // digits and colons are the lengths of the current runs; separators counts the colon runs that
    // a digit has followed. fe80::1 ends with digits 1 and separators 1 and passes, while 1::
    // fails at the end because digits is 0. This tests shape, not validity: the number of groups
    // is not limited, and ::1 is refused for its leading colon.
    std::size_t digits = 0, colons = 0, separators = 0;
    for (char c : text) {
        if (c == ':') {
            if (digits == 0 && colons == 0) return false;  // a colon first
            if (++colons > 2) return false;
            digits = 0;
            continue;
        }
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
        if (colons > 0) ++separators;
        colons = 0;
        if (++digits > 4) return false;
    }
    return digits > 0 && separators > 0;
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool looks_like_ipv6(std::string_view text) {
    if (!text.starts_with('[')) return is_ipv6_literal(text);
    // [literal]:port, the port one or more decimal digits.
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
        return false;
    return is_ipv6_literal(text.substr(1, close - 1)) && all_digits(text.substr(close + 2));
}

// With port 21, host becomes host:21 and 1::2 becomes [1::2]:21. Other text that holds a colon,
// such as host:80 or a bracketed address with its port, comes back as it is, and port is ignored.
std::string format_ipv6_target(std::string_view host, std::int32_t port) {
    if (looks_like_ipv6(host)) {
        if (host.starts_with('[')) return std::string(host);
        return fmt::format("[{}]:{}", host, port);
    }
    if (host.find(':') != std::string_view::npos) return std::string(host);
    return fmt::format("{}:{}", host, port);
}

// With offset 1, host:100 gives host:101 and [1::2]:100 gives [1::2]:101. A target without a port,
// a bare IPv6 literal, or a port that reads as 0 or less comes back unchanged.
std::string offset_port(std::string_view host, std::int32_t offset) {
    if (looks_like_ipv6(host)) {
        if (!host.starts_with('[') || count(host, "]:") != 1) return std::string(host);
        auto at = host.find("]:");
        std::int32_t port = port_or_zero(host.substr(at + 2));
        if (port <= 0) return std::string(host);
        return with_port(fmt::format("{}]", host.substr(0, at)), port, offset);
    }
    if (host.find(':') == std::string_view::npos || count(host, ":") != 1) return std::string(host);
    auto at = host.find(':');
    std::int32_t port = port_or_zero(host.substr(at + 1));
    if (port <= 0) return std::string(host);
    return with_port(host.substr(0, at), port, offset);
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_target(std::string target,
                                                                   std::uint64_t timeout_ms) {
    if (auto address = parse_socket_address(target)) co_return std::vector<tcp::endpoint>{*address};
    auto colon = target.rfind(':');
    if (colon == std::string::npos) co_return make_error("invalid socket address");
    // A numeric address whose port has a plus is refused by parse_socket_address and lands here;
    // lookup_host then takes the address as a literal, with no look-up.
    auto port = parse_port(std::string_view(target).substr(colon + 1), true);
    if (!port) co_return make_error("invalid port value");
    co_return co_await lookup_host(target.substr(0, colon), *port, deadline_after(timeout_ms));
}

asio::awaitable<Result<TransportStream>> open_tcp_connection(std::string target,
                                                             std::optional<tcp::endpoint> local,
                                                             std::uint64_t timeout_ms) {
    // With a proxy configured there is no fallback: if it fails, its error is returned and no
    // direct connection is tried.
    if (auto setting = config::Config::socks())
        co_return co_await open_proxied(*setting, std::move(target), local, timeout_ms);
    auto addresses = co_await resolve_target(target, timeout_ms);
    if (!addresses) co_return std::move(addresses).error();
    for (const auto& remote : addresses.value()) {
        // An error ends the whole call, while an empty optional moves on to the next address.
        // timeout_ms is given afresh to the look-up and to each attempt, so the total wait can
        // exceed it.
        auto attempt = co_await try_tcp_direct(remote, local, timeout_ms);
        if (!attempt) co_return std::move(attempt).error();
        if (*attempt) co_return TransportStream(std::move(**attempt));
    }
    co_return make_error(fmt::format("Failed to connect to {}", target));
}

asio::awaitable<Result<TransportStream>> open_transport(std::string target,
                                                        std::uint64_t timeout_ms) {
    if (target.starts_with("webrtc://")) {
        auto rtc = co_await WebRtcTransport::connect(target, timeout_ms, false);
        if (!rtc) co_return std::move(rtc).error();
        co_return TransportStream(std::move(rtc.value()));
    }
    // Only a result with a ws or wss scheme counts; otherwise url is dropped and the TCP path gets
    // the target as it was given.
    std::string url = to_websocket_url(target);
    if (url.starts_with("ws://") || url.starts_with("wss://")) {
        auto ws = co_await WebSocketTransport::connect(std::move(url), timeout_ms);
        if (!ws) co_return std::move(ws).error();
        co_return TransportStream(std::move(ws.value()));
    }
    co_return co_await open_tcp_connection(std::move(target), std::nullopt, timeout_ms);
}

}  // namespace zel_common
