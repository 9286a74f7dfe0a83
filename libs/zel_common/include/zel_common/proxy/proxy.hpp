// Proxy addresses: the proxy setting's text turned into an HTTP, HTTPS or SOCKS5 proxy kind,
// the small operations the proxy handshakes need, and the failures of every proxy operation.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.hpp"

namespace zel_common::proxy {

struct ProxyFailure {
    enum class Kind {
        IoError,
        TargetParseError,
        HttpParseError,
        MaximumResponseHeaderLengthExceeded,
        EndOfFile,
        UrlBadScheme,
        UrlParseScheme,
        NoHttpCode,
        HttpCode200,
        AddressResolutionFailed,
        PlatformTlsError,
    };
    Kind kind;
    std::string detail;        // the payload's text, where it is a text
    std::uint64_t number = 0;  // the length, status or platform code, where it is a number

    std::string text() const;   // the fixed text with its payload
    std::string debug() const;  // the variant name and the payload
};

ProxyFailure io_failure(std::string text);

// A value or the proxy failure that prevented it.
template <class T>
using ProxyResult = base::Expected<T, ProxyFailure>;
using ProxyStatus = ProxyResult<void>;

struct Credentials {
    std::string username;
    std::string password;
    bool operator==(const Credentials&) const = default;
};

struct ProxyKind {
    enum class Scheme { Http, Https, Socks5 };
    Scheme scheme = Scheme::Http;
    std::string server;                            // Http, Https: host, then ":port" when kept
    boost::asio::ip::tcp::endpoint socks_address;  // Socks5: resolved when the kind is built
    std::optional<Credentials> credentials;
};

struct ProxyClient {
    ProxyKind kind;
    std::uint64_t timeout_ms = 0;
};

// The parsed form of a proxy URL, after the WHATWG rules this layer needs: the scheme
// lower-cased; for http and https the host lower-cased and a default port dropped; user name
// and password percent-encoded, never decoded.
struct ProxyUrl {
    std::string scheme;
    std::string host;  // an IPv6 address keeps its brackets
    std::optional<std::uint16_t> port;
    std::string username;
    std::optional<std::string> password;
    std::string serialized;
};

ProxyResult<ProxyUrl> proxy_url_parse(std::string_view text);
ProxyResult<ProxyClient> proxy_kind_from_url(std::string_view text, std::uint64_t timeout_ms);
void proxy_set_auth(ProxyKind& kind, std::string username, std::string password);

// A user name or password holding CR, LF or NUL is refused before it reaches any wire.
ProxyStatus check_credentials(const ProxyKind& kind);

std::string proxy_server_address(const ProxyKind& kind);
std::string with_default_port(std::string_view text, std::uint16_t port);
std::string proxy_host_name(const ProxyKind& kind);

// Splits at the first ':' (a bracketed IPv6 host at its closing bracket) and looks the host up
// with the system resolver; blocks the calling thread.
ProxyResult<boost::asio::ip::tcp::endpoint> resolve_proxy_server(std::string_view text,
                                                                 std::uint16_t default_port);

// An IP socket address, or a host name (under 256 bytes) with a port.
struct ProxyTarget {
    std::optional<boost::asio::ip::tcp::endpoint> address;
    std::string host;
    std::uint16_t port = 0;
};

std::pair<std::string, std::uint16_t> target_host_and_port(const ProxyTarget& target);
std::string build_connect_request(const ProxyKind& kind, std::string_view host, std::uint16_t port);

// The socket address as "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace zel_common::proxy
