// HTTP clients, asynchronous and blocking, over either TLS kind and through the configured
// proxy only (never the environment's proxy variables). They skip interim (1xx) answers, follow
// redirects and decode zstd-encoded bodies in bounded steps, under a cap on the body's size.
// This header stays free of the HTTP library: one translation unit holds it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "zel_common/byte_stream.hpp"
#include "zel_common/proxy/proxy.hpp"
#include "zel_common/result.hpp"
#include "zel_common/tls/tls_type.hpp"

namespace lumavane::zels_http {

using zel_common::tls::TlsType;

struct ClientProxy {
    enum class Scheme { Http, Https, Socks5 };
    Scheme scheme = Scheme::Http;
    std::string host;  // a name or an address; an IPv6 address without brackets
    std::uint16_t port = 0;
    std::optional<zel_common::proxy::Credentials> credentials;
};

// Opens the connection one request (or one redirect hop) travels on: to `host` and `port`,
// TLS included for https. A failure is a request-sending failure with its text as the cause.
using StreamOpener =
    std::function<boost::asio::awaitable<zel_common::Result<zel_common::ByteStream>>(
        const std::string& host, std::uint16_t port, bool https)>;

struct ClientSettings {
    // Plain leaves the default TLS (BuiltinTls, verifying) for https URLs.
    TlsType kind = TlsType::BuiltinTls;
    bool accept_invalid = false;
    std::optional<ClientProxy> proxy;
    std::optional<std::chrono::milliseconds> timeout;  // per request, and per body read
    int max_redirects = 10;
    // Refuses a redirect whose target is not an https URL (the update road's downloads).
    bool https_only_redirects = false;
    // The most body bytes one response may deliver, counted after decoding (and before it, for
    // an encoded body). A body that goes past it fails with an HttpError of kind Body (a plain
    // body) or Decode (a decoded one), for a body gathered whole as for one read piece by piece.
    // build_blocking_http_client starts from kStreamedMaxBodyBytes instead.
    std::size_t max_body_bytes = std::size_t{64} << 20;
    // Empty: TCP to the host or through `proxy`, then TLS of `kind` for https. Tests put
    // in-memory streams here to drive the HTTP exchange without sockets.
    StreamOpener opener;
};

// The body cap of the clients build_blocking_http_client makes: their bodies are read piece by
// piece (the update download streams a disk image to a file), no read holds more than a small
// step in memory, and the cap only bounds what a server can make the reader take in.
inline constexpr std::size_t kStreamedMaxBodyBytes = std::size_t{4} << 30;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
};

struct HttpResponse {
    unsigned status = 0;
    std::string reason;
    Headers headers;
    std::string body;
    std::string url;  // after redirects
};

struct HttpError {
    enum class Kind {
        Builder,   // the request could not be built (bad URL)
        Request,   // sending: connecting, proxy, TLS, writing, waiting for the response header
        Redirect,  // too many redirects or a bad location
        Body,      // reading the body
        Decode,    // decoding the body
    };
    Kind kind = Kind::Request;
    std::string url;
    std::string cause;
    bool timed_out = false;

    bool is_request() const { return kind == Kind::Request; }
    std::string text() const;      // the plain form
    std::string detailed() const;  // with its cause
};

template <class T>
using HttpResult = base::Expected<T, HttpError>;
using HttpStatus = HttpResult<void>;

class AsyncHttpClient {
  public:
    explicit AsyncHttpClient(ClientSettings settings = {});
    const ClientSettings& settings() const { return settings_; }
    // Runs on the caller's run time.
    boost::asio::awaitable<HttpResult<HttpResponse>> execute(HttpRequest request) const;

  private:
    ClientSettings settings_;
};

namespace detail {
struct Exchange;
struct BlockingContext;
}  // namespace detail

// A response whose body is read piece by piece.
class BlockingResponse {
  public:
    BlockingResponse(BlockingResponse&&) noexcept;
    BlockingResponse& operator=(BlockingResponse&&) noexcept;
    ~BlockingResponse();

    unsigned status() const;
    const std::string& reason() const;
    const Headers& headers() const;
    const std::string& url() const;
    // Up to out.size() bytes of the decoded body; 0 at its end. `deadline`, when given, ends
    // the wait for them sooner than the client's time-out would.
    HttpResult<std::size_t> read(
        std::span<char> out, std::optional<std::chrono::steady_clock::time_point> deadline = {});
    HttpResult<std::string> read_all();

  private:
    friend class BlockingHttpClient;
    BlockingResponse(std::shared_ptr<detail::BlockingContext> ctx,
                     std::unique_ptr<detail::Exchange> ex,
                     std::optional<std::chrono::milliseconds> timeout);
    std::shared_ptr<detail::BlockingContext> ctx_;
    std::unique_ptr<detail::Exchange> ex_;
    std::optional<std::chrono::milliseconds> timeout_;
};

class BlockingHttpClient {
  public:
    explicit BlockingHttpClient(ClientSettings settings = {});
    const ClientSettings& settings() const { return settings_; }
    // Sends the request and reads the response header; the body follows through the response.
    HttpResult<BlockingResponse> send(HttpRequest request) const;
    HttpResult<BlockingResponse> get(std::string url) const {
        return send({"GET", std::move(url), {}, {}});
    }
    HttpResult<BlockingResponse> head(std::string url) const {
        return send({"HEAD", std::move(url), {}, {}});
    }

  private:
    ClientSettings settings_;
    std::shared_ptr<detail::BlockingContext> ctx_;
};

// Builders (the configured proxy of Config::socks, the TLS kind, accept-invalid). Never fail:
// a proxy that cannot be set up is logged and left out.
std::shared_ptr<AsyncHttpClient> build_async_http_client(TlsType kind, bool accept_invalid);
std::shared_ptr<BlockingHttpClient> build_blocking_http_client(TlsType kind, bool accept_invalid);

// Probes `url` with HEAD requests, switching TLS kinds until one works; always returns a client.
// With `https_only_redirects` the probes, and the client returned, refuse redirects to
// anything but https.
std::shared_ptr<BlockingHttpClient> get_with_tls_fallback(
    const std::string& url, const std::string& tls_url, TlsType kind, bool is_tls_type_cached,
    std::optional<bool> accept_invalid, std::optional<bool> initial_accept_invalid,
    bool https_only_redirects = false);

}  // namespace lumavane::zels_http
