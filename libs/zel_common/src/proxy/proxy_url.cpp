// Proxy URL parsing: Boost.URL for the structure, with the WHATWG rules the proxy setting
// needs on top (control characters stripped, scheme and special hosts lower-cased, default
// ports dropped, user information percent-encoded as the standard serialises it).
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <cctype>

#include "zel_common/proxy/proxy.hpp"

namespace zel_common::proxy {
namespace {

bool is_c0_or_space(unsigned char c) {
    return c <= 0x20;
}

// Trims control characters and spaces at both ends, drops tabs and line breaks inside, and encodes
// what parse_uri would reject: "a b" becomes "a%20b". A percent sign passes unchanged, so existing
// escapes are not encoded twice.
std::string preprocess(std::string_view text) {
    while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    std::string out;
    for (unsigned char c : text) {
        // Must come before the encoding test, which would otherwise turn a tab into "%09".
        if (c == '\t' || c == '\n' || c == '\r') continue;
        // What RFC 3986 forbids raw but the URL standard percent-encodes.
        if (c < 0x21 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
            c == '}' || c == '|' || c == '\\' || c == '^')
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Applied to the decoded host, so "a%2Fb" is refused for its slash. Refusing the percent sign also
// stops a host that still holds an escape after one decoding.
bool forbidden_host_char(unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
           c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
           c == '|';
}

// proxy_kind_from_url retries on this kind, so choosing it here decides whether a text gets a
// second parse as socks5.
ProxyFailure parse_error(std::string text) {
    return ProxyFailure{ProxyFailure::Kind::UrlParseScheme, std::move(text)};
}

bool starts_with_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s) {
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

}  // namespace

ProxyResult<ProxyUrl> proxy_url_parse(std::string_view text) {
    std::string input = preprocess(text);
    if (!starts_with_scheme(input)) return parse_error("relative URL without a base");
    auto parsed = boost::urls::parse_uri(input);
    if (!parsed) return parse_error("invalid URL");
    const auto& u = *parsed;

    ProxyUrl url;
    url.scheme = u.scheme();
    for (auto& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool special = url.scheme == "http" || url.scheme == "https";

    // Without "//" there is no host: "socks5:abc" is reported as a bad scheme, a kind that is not
    // retried.
    if (!u.has_authority()) {
        return ProxyFailure{ProxyFailure::Kind::UrlBadScheme,
                            url.scheme + ":" + std::string(u.encoded_path())};
    }
    if (u.host_type() == boost::urls::host_type::ipv6) {
        // The brackets are put back because lookup and split_server rely on them to tell the
        // address from a port.
        url.host = "[" + std::string(u.encoded_host_address()) + "]";
    } else if (u.host_type() == boost::urls::host_type::ipvfuture) {
        return parse_error("invalid IPv6 address");
    } else {
        std::string host = u.host();  // percent-decoded
        for (unsigned char c : host)
            if (forbidden_host_char(c)) return parse_error("invalid domain character");
        // Lower-casing is limited to http and https; other schemes keep the host as written.
        if (special)
            for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        url.host = std::move(host);
    }
    if (url.host.empty()) {
        if (special) return parse_error("empty host");
        return ProxyFailure{ProxyFailure::Kind::UrlBadScheme, std::string(u.buffer())};
    }
    if (u.has_port() && !u.port().empty()) {
        std::string_view p = u.port();
        // Five digits at most keep std::stoul from overflowing; the range check then refuses
        // values such as 70000.
        if (p.size() > 5) return parse_error("invalid port number");
        unsigned long v = std::stoul(std::string(p));
        if (v > 65535) return parse_error("invalid port number");
        url.port = static_cast<std::uint16_t>(v);
        if ((url.scheme == "http" && v == 80) || (url.scheme == "https" && v == 443))
            url.port.reset();
    }
    if (u.has_userinfo()) {
        url.username = u.encoded_user();
        if (u.has_password()) {
            url.password = std::string(u.encoded_password());
            if (url.password->empty()) url.password.reset();  // the standard drops an empty one
        }
    }
    url.serialized = url.scheme + "://";
    if (!url.username.empty() || url.password) {
        url.serialized += url.username;
        if (url.password) url.serialized += ":" + *url.password;
        url.serialized += "@";
    }
    url.serialized += url.host;
    if (url.port) url.serialized += ":" + std::to_string(*url.port);
    url.serialized +=
        u.encoded_path().empty() && special ? std::string("/") : std::string(u.encoded_path());
    return url;
}

}  // namespace zel_common::proxy
