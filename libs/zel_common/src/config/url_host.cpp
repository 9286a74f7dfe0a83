/*
 * Extracts the host from a URL text in one pass from left to right: clean the input, read the
 * scheme, cut out the authority, drop credentials, split off the port, then check the host. The
 * scheme decides which of three host rules applies, since special schemes decode and lower-case
 * their domain while others keep the host as written. A host in brackets goes to the IPv6 rule
 * under either kind, except for file URLs, which have their own shorter path. Any step that fails
 * ends the whole parse with nullopt.
 */
#include "config/url_host.hpp"

#include <array>

#include "zel_common/utf8.hpp"

namespace zel_common::config::detail {
namespace {

bool is_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
int hex(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '%' is allowed here because an opaque host is never decoded; forbidden_domain adds it for hosts
// that are.
bool forbidden_host(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
           c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}
bool forbidden_domain(unsigned char c) {
    return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
std::string preprocess(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

std::optional<std::string> ipv6_literal(std::string_view host) {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    std::string inner;
    for (char c : host.substr(1, host.size() - 2)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (hex(u) < 0 && c != ':' && c != '.') return std::nullopt;
        inner += lower(c);
    }
    if (inner.find(':') == std::string::npos) return std::nullopt;
    return "[" + inner + "]";
}

// Decoding comes before the checks, so an escaped delimiter cannot slip through: "a%2Fb" decodes
// to "a/b" and is refused for its slash. "EX%41mple" gives "example".
std::optional<std::string> special_domain(std::string_view host) {
    std::string decoded;
    for (std::size_t i = 0; i < host.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        // A '%' without two hex digits after it is copied as it stands and then refused by
        // forbidden_domain.
        if (c == '%' && i + 2 < host.size() && hex(host[i + 1]) >= 0 && hex(host[i + 2]) >= 0) {
            decoded += static_cast<char>(hex(host[i + 1]) * 16 + hex(host[i + 2]));
            i += 2;
        } else {
            decoded += static_cast<char>(c);
        }
    }
    // Bytes produced by the escapes can break UTF-8 even when the input was valid, so the test
    // runs on the decoded text.
    if (decoded.empty() || !is_valid_utf8(decoded)) return std::nullopt;
    for (char& c : decoded) {
        if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
        c = lower(c);
    }
    return decoded;
}

std::optional<std::string> opaque_host(std::string_view host) {
    for (char c : host)
        if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    return std::string(host);
}

}  // namespace

std::optional<std::string> url_host(std::string_view text) {
    // The views below all point into `input`, so it has to live until the function returns.
    std::string input = preprocess(text);
    std::string_view s = input;

    std::size_t colon = 0;
    if (s.empty() || !is_alpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
    while (colon < s.size() && s[colon] != ':') {
        unsigned char c = static_cast<unsigned char>(s[colon]);
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        ++colon;
    }
    if (colon == s.size()) return std::nullopt;  // no scheme, and there is no base URL
    std::string scheme;
    for (char c : s.substr(0, colon)) scheme += lower(c);
    std::string_view rest = s.substr(colon + 1);

    static constexpr std::array<std::string_view, 5> kSpecial = {"http", "https", "ws", "wss",
                                                                 "ftp"};
    bool special = scheme == "file";
    for (auto k : kSpecial) special |= scheme == k;
    auto ends_authority = [&](char c) {
        // A backslash counts as a slash only under special schemes; elsewhere it stays in the
        // authority and opaque_host refuses it.
        return c == '/' || c == '?' || c == '#' || (special && c == '\\');
    };

    if (scheme == "file") {
        if (rest.size() < 2 || (rest[0] != '/' && rest[0] != '\\') ||
            (rest[1] != '/' && rest[1] != '\\'))
            return std::nullopt;
        rest.remove_prefix(2);
        std::size_t end = 0;
        while (end < rest.size() && !ends_authority(rest[end])) ++end;
        auto host = special_domain(rest.substr(0, end));
        if (!host || *host == "localhost") return std::nullopt;
        return host;
    }
    if (special) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
    } else {
        if (!rest.starts_with("//")) return std::nullopt;  // an opaque or plain path, no host
        rest.remove_prefix(2);
    }

    std::size_t end = 0;
    while (end < rest.size() && !ends_authority(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    // The last '@' ends the credentials, so "a@b@host" leaves "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }

    std::string_view host = authority;
    std::string_view port;
    std::size_t split = std::string_view::npos;
    bool bracket = false;
    // Colons inside brackets belong to an IPv6 literal: "[::1]:80" splits at the colon after the
    // bracket.
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') bracket = true;
        if (authority[i] == ']') bracket = false;
        if (authority[i] == ':' && !bracket) {
            split = i;
            break;
        }
    }
    if (split != std::string_view::npos) {
        host = authority.substr(0, split);
        port = authority.substr(split + 1);
    }
    // An empty port, as in "host:", is accepted.
    if (port.size() > 0) {
        unsigned long value = 0;
        for (char c : port) {
            if (!is_digit(static_cast<unsigned char>(c))) return std::nullopt;
            value = value * 10 + static_cast<unsigned long>(c - '0');
            // Checked after each digit, so a long run of digits stops the parse before `value` can
            // overflow.
            if (value > 65535) return std::nullopt;
        }
    }
    if (host.empty()) return std::nullopt;
    if (host.front() == '[') return ipv6_literal(host);
    return special ? special_domain(host) : opaque_host(host);
}

}  // namespace zel_common::config::detail
