// A threaded TCP server on 127.0.0.1 for tests: each accepted connection runs the handler on
// its own thread, optionally inside TLS. Stopped (and joined) by its destructor.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certs.hpp"

namespace lumavane::test {

// One accepted connection, plain or TLS.
class Conn {
  public:
    Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Conn();
    long read(void* buf, std::size_t n);  // <= 0 at end or error
    bool write_all(const void* buf, std::size_t n);
    bool write_all(const std::string& s) { return write_all(s.data(), s.size()); }
    // Reads up to and including CR LF CR LF; false at end first.
    bool read_header(std::string& header);
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }

  private:
    int fd_;
    SSL* ssl_;
    std::string pushback_;
    friend class LoopbackServer;
    friend void relay(Conn&, Conn&);
};

struct TlsServerOptions {
    KeyAndCert identity;
    // e.g. "TLSv1.2" to pin a protocol version; empty leaves the defaults.
    std::string max_version;
    // Also serves plain connections on the same port: those whose first byte opens no TLS
    // handshake.
    bool plain_too = false;
};

class LoopbackServer {
  public:
    using Handler = std::function<void(Conn&)>;
    // Listens on 127.0.0.1 (or ::1 when `ipv6`) on a free port.
    LoopbackServer(Handler handler, std::optional<TlsServerOptions> tls = std::nullopt,
                   bool ipv6 = false);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    int handshakes() const { return handshakes_.load(); }  // completed TLS handshakes
    void stop();

  private:
    void accept_loop();
    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    bool plain_too_ = false;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
};

// Connects to 127.0.0.1:port (or the given address); -1 on failure.
int connect_loopback(const std::string& address, std::uint16_t port);

// Copies bytes both ways between two connections until either side ends.
void relay(Conn& a, Conn& b);

}  // namespace lumavane::test
