// The WebSocket URL of a "host:port" target. IP literals are recognised by hand-written
// matchers that read each byte once, so no outside text can make them recurse or backtrack.
#include <charconv>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "zel_common/config/records.hpp"
#include "zel_common/socket_client/socket_client.hpp"
#include "zel_common/websocket/websocket_transport.hpp"

namespace zel_common {
namespace {

constexpr std::int32_t kDefaultRendezvousPort = 21116;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One octet of the dotted quad: 25[0-5] | 2[0-4][0-9] | [01]?[0-9][0-9]? — every one- and
// two-digit text, three digits beginning 0 or 1, and 200 to 255.
bool is_octet(std::string_view s) {
    if (s.empty() || s.size() > 3) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    if (s.size() < 3) return true;
    if (s[0] == '0' || s[0] == '1') return true;
    if (s[0] != '2') return false;
    return s[1] < '5' || (s[1] == '5' && s[2] <= '5');
}

// A dotted quad with an optional ":digits", the whole text.
bool is_ipv4_literal(std::string_view text) {
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        std::string_view port = text.substr(colon + 1);
        if (port.empty()) return false;
        for (char c : port)
            if (!is_digit(c)) return false;
        text = text.substr(0, colon);
    }
    for (int i = 0; i < 4; ++i) {
        auto dot = text.find('.');
        if ((i < 3) != (dot != std::string_view::npos)) return false;
        if (!is_octet(text.substr(0, dot))) return false;
        text = i < 3 ? text.substr(dot + 1) : std::string_view();
    }
    return true;
}

// A signed 32-bit decimal with an optional "+", above 0.
std::optional<std::int32_t> positive_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !is_digit(text.front())) return std::nullopt;
    std::int32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

std::optional<std::pair<std::string, std::int32_t>> host_and_port(std::string_view host,
                                                                  std::string_view port) {
    auto value = positive_port(port);
    if (!value) return std::nullopt;
    return std::pair{std::string(host), *value};
}

// Splitting at every `piece` gives exactly two pieces.
bool occurs_once(std::string_view text, std::string_view piece) {
    auto at = text.find(piece);
    return at != std::string_view::npos &&
           text.find(piece, at + piece.size()) == std::string_view::npos;
}

}  // namespace

std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text) {
    if (looks_like_ipv6(text)) {
        if (!text.starts_with('[') || !occurs_once(text, "]:")) return std::nullopt;
        auto at = text.find("]:");
        return host_and_port(text.substr(0, at + 1), text.substr(at + 2));
    }
    if (!occurs_once(text, ":")) return std::nullopt;
    auto at = text.find(':');
    return host_and_port(text.substr(0, at), text.substr(at + 1));
}

std::string to_websocket_url(std::string_view target) {
    using config::Config;
    if (Config::option("allow-websocket") != "Y") return std::string(target);
    if (target.empty() || target.starts_with("ws://") || target.starts_with("wss://"))
        return std::string(target);
    auto split = split_host_port(target);
    if (!split) return std::string(target);
    const auto& [host, port] = *split;

    auto rendezvous = split_host_port(Config::rendezvous_server());
    // 64-bit sums: a port near the top of the signed 32-bit range cannot overflow.
    const std::int64_t r = rendezvous ? rendezvous->second : kDefaultRendezvousPort;
    const std::int64_t p = port;
    bool id_server = p == r || p == r - 1;
    std::int64_t ws_port = (p == r - 1 ? r : p) + websocket::kPortOffset;

    if (is_ipv4_literal(target) || looks_like_ipv6(target))
        return fmt::format("ws://{}:{}", host, ws_port);
    const char* scheme = Config::option("api-server").starts_with("https") ? "wss" : "ws";
    return fmt::format("{}://{}/ws/{}", scheme, host, id_server ? "id" : "relay");
}

}  // namespace zel_common
