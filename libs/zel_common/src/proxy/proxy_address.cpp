/*
 * Turns the text of a proxy setting into a ProxyClient and derives from it the addresses, host
 * names and CONNECT request that the connection code needs. A socks5 host is resolved as soon as
 * its URL is read, while an http or https server stays text until resolve_proxy_server is called.
 * Both ways end in the same blocking lookup. Server texts are taken apart by one shared rule, so
 * the default port, the TLS host name and the resolved address agree on where the host ends.
 * Failures carry a detail text or a number, which text() and debug() render.
 */
#include <sodium.h>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "zel_common/proxy/proxy.hpp"

namespace zel_common::proxy {
namespace {

using boost::asio::ip::tcp;

// Resolves on a private io_context with the synchronous call, so the calling thread blocks until
// the resolver answers. The first result is used and the rest are ignored. `when_empty` must hold
// a value, because it is dereferenced when the result list is empty.
ProxyResult<tcp::endpoint> lookup(const std::string& host, std::uint16_t port,
                                  std::optional<ProxyFailure> when_empty) {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    std::string bare = host;
    // The resolver expects an IPv6 literal without brackets: "[::1]" becomes "::1".
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    auto results = resolver.resolve(bare, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return io_failure(ec.message());
    if (results.empty()) return *when_empty;
    return results.begin()->endpoint();
}

// Accepts one leading plus sign and one to five digits: "+8080" gives 8080, "65536" and "" give
// nothing. Five digits reach at most 99999, so `v` cannot overflow before the range check.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// Host and port text of a server text; a bracketed IPv6 host is cut at its closing bracket.
std::pair<std::string_view, std::optional<std::string_view>> split_server(std::string_view text) {
    // "[::1]:8080" gives "[::1]" and "8080"; "[::1]" gives no port. The brackets stay on the host,
    // and the returned views point into `text`, which must outlive them.
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close != std::string_view::npos) {
            auto host = text.substr(0, close + 1);
            auto rest = text.substr(close + 1);
            if (rest.starts_with(':')) return {host, rest.substr(1)};
            return {host, std::nullopt};
        }
    }
    auto colon = text.find(':');
    // No colon means no port, which differs from an empty port text: "host:" returns an empty
    // view, and with_default_port then leaves the text unchanged.
    if (colon == std::string_view::npos) return {text, std::nullopt};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

bool has_control(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

// Names for debug(). There is no default label, so a compiler can warn when a new kind is added;
// the last return covers a value outside the enum.
const char* kind_name(ProxyFailure::Kind k) {
    switch (k) {
        case ProxyFailure::Kind::IoError:
            return "IoError";
        case ProxyFailure::Kind::TargetParseError:
            return "TargetParseError";
        case ProxyFailure::Kind::HttpParseError:
            return "HttpParseError";
        case ProxyFailure::Kind::MaximumResponseHeaderLengthExceeded:
            return "MaximumResponseHeaderLengthExceeded";
        case ProxyFailure::Kind::EndOfFile:
            return "EndOfFile";
        case ProxyFailure::Kind::UrlBadScheme:
            return "UrlBadScheme";
        case ProxyFailure::Kind::UrlParseScheme:
            return "UrlParseScheme";
        case ProxyFailure::Kind::NoHttpCode:
            return "NoHttpCode";
        case ProxyFailure::Kind::HttpCode200:
            return "HttpCode200";
        case ProxyFailure::Kind::AddressResolutionFailed:
            return "AddressResolutionFailed";
        case ProxyFailure::Kind::PlatformTlsError:
            return "PlatformTlsError";
    }
    return "IoError";
}

}  // namespace

ProxyFailure io_failure(std::string text) {
    return ProxyFailure{ProxyFailure::Kind::IoError, std::move(text)};
}

// The message for users. Two kinds print `number` and two print a fixed sentence; the others print
// `detail`, so a failure has to fill the member that its kind uses.
std::string ProxyFailure::text() const {
    switch (kind) {
        case Kind::IoError:
            return fmt::format("IO Error: {}", detail);
        case Kind::TargetParseError:
            return fmt::format("Target parse error: {}", detail);
        case Kind::HttpParseError:
            return fmt::format("HTTP parse error: {}", detail);
        case Kind::MaximumResponseHeaderLengthExceeded:
            return fmt::format("The maximum response header length is exceeded: {}", number);
        case Kind::EndOfFile:
            return "The end of file is reached";
        case Kind::UrlBadScheme:
            return fmt::format("The url is error: {}", detail);
        case Kind::UrlParseScheme:
            return fmt::format("The url parse error: {}", detail);
        case Kind::NoHttpCode:
            return "No HTTP code was found in the response";
        case Kind::HttpCode200:
            return fmt::format("The HTTP code is not equal 200: {}", number);
        case Kind::AddressResolutionFailed:
            return fmt::format("The proxy address resolution failed: {}", detail);
        case Kind::PlatformTlsError:
            return fmt::format("The platform TLS failed: {}", detail);
    }
    return detail;
}

std::string ProxyFailure::debug() const {
    switch (kind) {
        case Kind::EndOfFile:
        case Kind::NoHttpCode:
            return kind_name(kind);
        case Kind::MaximumResponseHeaderLengthExceeded:
        case Kind::HttpCode200:
            return fmt::format("{}({})", kind_name(kind), number);
        default:
            // The `:?` format quotes and escapes the detail, so a line break in it shows as \n
            // inside the quotes.
            return fmt::format("{}({:?})", kind_name(kind), detail);
    }
}

ProxyResult<ProxyClient> proxy_kind_from_url(std::string_view text, std::uint64_t timeout_ms) {
    auto parsed = proxy_url_parse(text);
    // The second parse is for a bare "host:port"; a text that already names a scheme keeps its
    // own failure rather than sending a fragment of itself to the resolver.
    if (!parsed && parsed.error().kind == ProxyFailure::Kind::UrlParseScheme &&
        text.find("://") == std::string_view::npos)
        parsed = proxy_url_parse(fmt::format("socks5://{}", text));
    if (!parsed) return parsed.error();
    const ProxyUrl& url = parsed.value();

    ProxyKind kind;
    std::string server = url.host;
    if (url.port) server += ":" + std::to_string(*url.port);
    if (url.scheme == "http") {
        kind.scheme = ProxyKind::Scheme::Http;
        kind.server = std::move(server);
    } else if (url.scheme == "https") {
        kind.scheme = ProxyKind::Scheme::Https;
        kind.server = std::move(server);
    } else if (url.scheme == "socks5") {
        kind.scheme = ProxyKind::Scheme::Socks5;
        // Unlike the other two schemes, socks5 keeps an endpoint instead of a text. The name is
        // resolved once here, with port 1080 unless the URL gives one, and later connections reuse
        // that address.
        auto resolved = lookup(url.host, url.port.value_or(1080),
                               ProxyFailure{ProxyFailure::Kind::UrlParseScheme, "empty host"});
        if (!resolved) return resolved.error();
        kind.socks_address = resolved.value();
    } else {
        return ProxyFailure{ProxyFailure::Kind::UrlBadScheme, url.scheme};
    }
    // Credentials depend on the password: a user name alone sets none.
    if (url.password) proxy_set_auth(kind, url.username, *url.password);
    return ProxyClient{std::move(kind), timeout_ms};
}

void proxy_set_auth(ProxyKind& kind, std::string username, std::string password) {
    kind.credentials = Credentials{std::move(username), std::move(password)};
}

// Missing credentials pass. Otherwise CR, LF and NUL are refused in both parts; connect() calls
// this before it opens a socket.
ProxyStatus check_credentials(const ProxyKind& kind) {
    if (kind.credentials &&
        (has_control(kind.credentials->username) || has_control(kind.credentials->password)))
        return ProxyFailure{ProxyFailure::Kind::UrlParseScheme, "invalid credential character"};
    return {};
}

// "proxy.example" with 80 becomes "proxy.example:80", and "[::1]" with 443 becomes "[::1]:443".
std::string with_default_port(std::string_view text, std::uint16_t port) {
    auto [host, port_text] = split_server(text);
    if (port_text) return std::string(text);
    return fmt::format("{}:{}", host, port);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// For an https proxy this text, with its port always present, also forms the key of the TLS cache.
std::string proxy_server_address(const ProxyKind& kind) {
    switch (kind.scheme) {
        case ProxyKind::Scheme::Http:
            return with_default_port(kind.server, 80);
        case ProxyKind::Scheme::Https:
            return with_default_port(kind.server, 443);
        case ProxyKind::Scheme::Socks5:
            return endpoint_text(kind.socks_address);
    }
    return {};
}

std::string proxy_host_name(const ProxyKind& kind) {
    if (kind.scheme == ProxyKind::Scheme::Socks5) return kind.socks_address.address().to_string();
    auto host = split_server(kind.server).first;
    // TLS needs the bare address, so "[::1]:443" ends up as "::1".
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

ProxyResult<tcp::endpoint> resolve_proxy_server(std::string_view text, std::uint16_t default_port) {
    auto [host, port_text] = split_server(text);
    std::uint16_t port = default_port;
    if (port_text)
        if (auto p = parse_port(*port_text)) port = *p;
    return lookup(std::string(host), port,
                  ProxyFailure{ProxyFailure::Kind::AddressResolutionFailed, std::string(text)});
}

// A parsed address takes precedence; `host` and `port` count when there is none.
std::pair<std::string, std::uint16_t> target_host_and_port(const ProxyTarget& target) {
    if (target.address) return {target.address->address().to_string(), target.address->port()};
    return {target.host, target.port};
}

std::string build_connect_request(const ProxyKind& kind, std::string_view host,
                                  std::uint16_t port) {
    // A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart
    // from the port: "2001:db8::1" and 443 give "[2001:db8::1]:443".
    std::string authority = host.find(':') != std::string_view::npos
                                ? fmt::format("[{}]:{}", host, port)
                                : fmt::format("{}:{}", host, port);
    std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", authority, authority);
    if (kind.credentials) {
        std::string plain = kind.credentials->username + ":" + kind.credentials->password;
        // The length includes the terminating NUL: "user:pass" has 9 bytes and needs 12 characters
        // plus 1, so 13. The resize below cuts the string back to 12, or the NUL would end up in
        // the header.
        std::string b64(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
        sodium_bin2base64(b64.data(), b64.size(),
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        b64.resize(std::strlen(b64.c_str()));
        request += fmt::format("Proxy-Authorization: Basic {}\r\n", b64);
        // Both working strings are cleared here. The returned request still contains the encoded
        // credentials, and http_connect_handshake wipes it after sending.
        sodium_memzero(plain.data(), plain.size());
        sodium_memzero(b64.data(), b64.size());
    }
    request += "\r\n";
    return request;
}

}  // namespace zel_common::proxy
