// Loopback proxies for tests: an HTTP CONNECT proxy (also forwarding absolute-form plain HTTP
// requests), the same inside TLS (an HTTPS proxy), and a SOCKS5 proxy with or without
// RFC 1929 credentials. Each relays to 127.0.0.1 targets only.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace lumavane::test {

struct ProxyCredentials {
    std::string username;
    std::string password;
};

class HttpConnectProxy {
  public:
    // With `tls` an HTTPS proxy; with `required`, requests without matching credentials get 407.
    explicit HttpConnectProxy(std::optional<ProxyCredentials> required = std::nullopt,
                              std::optional<TlsServerOptions> tls = std::nullopt);
    std::uint16_t port() const { return server_.port(); }
    int handshakes() const { return server_.handshakes(); }
    int accepted() const { return server_.accepted(); }
    int tunnels() const { return tunnels_.load(); }
    std::vector<std::string> request_headers() const;  // every CONNECT or forwarded request header

  private:
    void serve(Conn& conn);
    std::optional<std::string> expected_auth_;
    std::atomic<int> tunnels_{0};
    mutable std::mutex lock_;
    std::vector<std::string> headers_;
    LoopbackServer server_;
};

class Socks5Proxy {
  public:
    explicit Socks5Proxy(std::optional<ProxyCredentials> required = std::nullopt);
    std::uint16_t port() const { return server_.port(); }
    int tunnels() const { return tunnels_.load(); }
    std::vector<std::string> offered_methods() const;  // hex of each greeting's methods
    std::vector<std::string> targets() const;          // "host:port" of each CONNECT

  private:
    void serve(Conn& conn);
    std::optional<ProxyCredentials> required_;
    std::atomic<int> tunnels_{0};
    mutable std::mutex lock_;
    std::vector<std::string> methods_;
    std::vector<std::string> targets_;
    LoopbackServer server_;
};

}  // namespace lumavane::test
