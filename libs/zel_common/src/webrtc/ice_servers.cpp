// The ICE server list of the option "ice-servers": comma-separated STUN and TURN URLs, each
// read the way the WHATWG URL rules read a non-special URL, as far as telling its host, port
// and credentials apart needs.
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

#include "zel_common/build_settings.hpp"
#include "zel_common/log.hpp"
#include "zel_common/utf8.hpp"
#include "zel_common/webrtc/endpoint.hpp"

namespace zel_common::webrtc {
namespace {

constexpr const char* kTarget = "zel_common::webrtc";

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A port of the option's own forms: decimal 0 to 65535 with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!is_digit(c)) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for unsigned is reported in ec. The compare catches the rest, such as
    // 65536, which the cast below would wrap to 0.
    if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Gives 0 to 15, or -1 for a character that is no hex digit, by which percent_decode tells an
// escape from a plain "%".
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Collects raw bytes and passes them to utf8_lossy once at the end, because a character may span
// several escapes: "%C3%A9" is two bytes that only make sense together. A "%" without two hex
// digits after it stays as written, so "50%" and "%zz" keep their text.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return utf8_lossy(out);
}

// Code points a WHATWG opaque host may not hold.
bool forbidden_host_byte(char c) {
    static constexpr std::string_view kForbidden = " #/:<>?@[\\]^|";
    auto u = static_cast<unsigned char>(c);
    // NUL needs a test of its own, as the view above ends before the literal's terminator.
    return u == 0 || u == '\t' || u == '\n' || u == '\r' ||
           kForbidden.find(c) != std::string_view::npos;
}

struct Authority {
    std::string host;  // an IPv6 literal in brackets, compressed as the URL rules write it
    std::optional<std::uint16_t> port;
    std::string username;
    std::string password;
};

// The authority part of "scheme://authority[/?#...]"; none when the URL does not parse.
std::optional<Authority> parse_authority(std::string_view rest) {
    // Cutting at the first delimiter keeps an "@" or ":" in a path or query from being read as
    // part of the credentials or port.
    auto end = rest.find_first_of("/?#\\");
    std::string_view authority = rest.substr(0, end);
    Authority out;
    // The last "@" ends the credentials and the first ":" inside them ends the user name, so
    // "a@b:c:d@host" gives the user "a@b" and the password "c:d".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        auto colon = userinfo.find(':');
        // Decoding comes after splitting, so an escaped "%3A" or "%40" stays part of the name or
        // password.
        out.username = percent_decode(userinfo.substr(0, colon));
        if (colon != std::string_view::npos)
            out.password = percent_decode(userinfo.substr(colon + 1));
        if (authority.empty()) return std::nullopt;  // credentials without a host
    }
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        boost::system::error_code ec;
        // Parsing and printing again gives one spelling for equal literals: "0:0:0:0:0:0:0:1"
        // becomes "::1".
        auto v6 = boost::asio::ip::make_address_v6(std::string(authority.substr(1, close - 1)), ec);
        if (ec) return std::nullopt;
        out.host = "[" + v6.to_string() + "]";
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            // An authority such as ":3478" has a port but no host and fails here. A wholly empty
            // one passes with an empty host, which read_piece refuses.
            if (host.empty()) return std::nullopt;
        }
        for (char c : host)
            if (forbidden_host_byte(c)) return std::nullopt;
        out.host = std::string(host);
    }
    // An empty port, as in "host:", counts as none. The digits are checked here because parse_port
    // would also take a leading "+", which this form refuses.
    if (!port.empty()) {
        for (char c : port)
            if (!is_digit(c)) return std::nullopt;
        auto value = parse_port(port);
        if (!value) return std::nullopt;
        out.port = value;
    }
    return out;
}

struct Piece {
    std::string scheme;
    std::string host;
    std::uint16_t port = kDefaultIcePort;
    std::string username;
    std::string credential;
};

std::optional<Piece> read_piece(std::string_view piece) {
    // scheme: a letter, then letters, digits, "+", "-" or "."; compared in lower case
    if (piece.empty() || !is_alpha(piece.front())) return std::nullopt;
    std::size_t i = 1;
    while (i < piece.size() && (is_alpha(piece[i]) || is_digit(piece[i]) || piece[i] == '+' ||
                                piece[i] == '-' || piece[i] == '.'))
        ++i;
    if (i >= piece.size() || piece[i] != ':') return std::nullopt;
    Piece out;
    for (char c : piece.substr(0, i))
        out.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" &&
        out.scheme != "turns")
        return std::nullopt;
    std::string_view rest = piece.substr(i + 1);

    if (rest.starts_with("//")) {
        auto authority = parse_authority(rest.substr(2));
        if (!authority) return std::nullopt;
        out.host = std::move(authority->host);
        out.port = authority->port.value_or(kDefaultIcePort);
        out.username = std::move(authority->username);
        out.credential = std::move(authority->password);
    } else {
        // The short form loses a query such as "?transport=udp" before host and port are told
        // apart. It never sets credentials, so a turn or turns piece written this way ends at the
        // credentials check below.
        std::string_view text = rest.substr(0, rest.find_first_of("?#"));
        if (text.empty()) return std::nullopt;
        if (text.starts_with('[')) {
            auto close = text.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            out.host = std::string(text.substr(0, close + 1));
            std::string_view after = text.substr(close + 1);
            if (after.starts_with(':')) {
                if (auto port = parse_port(after.substr(1))) out.port = *port;
            }
        } else {
            // With two or more colons, the last group of a bare IPv6 literal cannot be told from a
            // port.
            auto colons = std::count(text.begin(), text.end(), ':');
            if (colons >= 2) {
                ZLOG_WARN(kTarget, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port",
                          text);
                return std::nullopt;
            }
            auto colon = text.find(':');
            if (colon == std::string_view::npos || colon == 0) {
                out.host = std::string(text);
            } else {
                auto port = parse_port(text.substr(colon + 1));
                if (!port) {
                    ZLOG_WARN(kTarget, "Ignoring ICE server {}: invalid port", text);
                    return std::nullopt;
                }
                out.host = std::string(text.substr(0, colon));
                out.port = *port;
            }
        }
    }
    if (out.host.empty()) return std::nullopt;
    // Both parts are needed: a user name with an empty password is refused as well.
    if ((out.scheme == "turn" || out.scheme == "turns") &&
        (out.username.empty() || out.credential.empty())) {
        ZLOG_WARN(
            kTarget,
            "Ignoring TURN server without credentials: {}:{}:{} (use {}://user:pass@host:port)",
            out.scheme, out.host, out.port, out.scheme);
        return std::nullopt;
    }
    return out;
}

}  // namespace

// All built-in servers share a single entry, while build_ice_servers makes a separate entry for
// each accepted URL of the option.
IceServer builtin_stun_entry() {
    IceServer entry;
    for (std::string_view server : build_settings::kBuiltinStunServers)
        entry.urls.push_back("stun:" + std::string(server));
    return entry;
}

// Splitting at commas comes before any URL is read, so a comma inside a password must be written
// "%2C". An empty option, or one whose pieces are all dropped, leaves the built-in entry alone in
// the list.
std::vector<IceServer> build_ice_servers(std::string_view option) {
    std::vector<IceServer> out;
    bool has_stun = false;
    while (true) {
        auto comma = option.find(',');
        if (auto piece = read_piece(trim(option.substr(0, comma)))) {
            std::string url = piece->scheme + ":" + piece->host + ":" + std::to_string(piece->port);
            // Has to come before the push_back, which moves url away.
            has_stun = has_stun || url.starts_with("stun:") || url.starts_with("stuns:");
            out.push_back(IceServer{
                {std::move(url)}, std::move(piece->username), std::move(piece->credential)});
        }
        if (comma == std::string_view::npos) break;
        option.remove_prefix(comma + 1);
    }
    // A list of TURN servers alone gets the built-in STUN entry at its front; one accepted STUN
    // URL keeps it out.
    if (!has_stun) out.insert(out.begin(), builtin_stun_entry());
    return out;
}

}  // namespace zel_common::webrtc
