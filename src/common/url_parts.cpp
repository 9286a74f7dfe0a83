/*
 * Parses an absolute URL with Boost.URL and rewrites its pieces into one comparable spelling.
 * parse_url_parts settles the scheme first, because having a known default port decides how the
 * host, the port and an empty path are treated. url_host_lower runs the same parse and keeps just
 * the host.
 */
#include "common/url_parts.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <charconv>

namespace lumavane::common {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The special schemes and their default ports.
std::optional<std::uint16_t> special_port(std::string_view scheme) {
    static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> kSpecial = {
        {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};
    for (const auto& [name, port] : kSpecial)
        if (scheme == name) return port;
    return std::nullopt;
}

}  // namespace

zel_common::Result<UrlParts> parse_url_parts(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        if (!boost::urls::parse_uri_reference(text) || text.find(':') == std::string_view::npos)
            return zel_common::make_error("relative URL without a base");
        return zel_common::make_error("invalid URL");
    }
    boost::urls::url url(*parsed);
    UrlParts parts;
    parts.scheme = lower(url.scheme());
    const auto default_port = special_port(parts.scheme);
    if (url.host_type() == boost::urls::host_type::ipv6) {
        parts.host = "[" + lower(url.encoded_host_address()) + "]";
    } else if (default_port) {
        parts.host = lower(url.host());  // percent-decoded, as a domain is compared
    } else {
        parts.host = std::string(url.encoded_host());
    }
    if (default_port && parts.host.empty()) return zel_common::make_error("empty host");
    if (url.has_port() && !url.port().empty()) {
        const std::string_view digits = url.port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars stops at the first non-digit and reports overflow, so both are tested. The
        // range check precedes the cast: 70000 would otherwise wrap to 4464.
        if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535)
            return zel_common::make_error("invalid port number");
        // An empty default_port equals no value, so a scheme outside the table keeps its port. For
        // https, 443 is dropped and 8443 kept.
        if (value != default_port) parts.port = static_cast<std::uint16_t>(value);
    }
    url.normalize_path();
    parts.path = std::string(url.encoded_path());
    if (parts.path.empty() && default_port) parts.path = "/";
    if (url.has_query()) parts.query = std::string(url.encoded_query());
    return parts;
}

std::optional<std::string> url_host_lower(std::string_view text) {
    auto parts = parse_url_parts(text);
    if (!parts || parts->host.empty()) return std::nullopt;
    // Lowered again because parse_url_parts leaves the host's case alone for schemes outside the
    // table.
    return lower(parts->host);
}

}  // namespace lumavane::common
