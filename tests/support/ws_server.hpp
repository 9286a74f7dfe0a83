// A real WebSocket server for tests: Debian's python3-websockets, started on loopback by the
// test (plain, or behind TLS with a certificate made at test time) and killed by its destructor.
// What each connection does is a script of steps (see support/ws_server.py); what the server
// saw is a log of one compact JSON object per line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_certs.hpp"

namespace lumavane::test {

struct WsServerOptions {
    std::optional<KeyAndCert> tls;
    bool weak_keys = false;   // accept a server key below the usual security level
    bool legacy_tls = false;  // TLS 1.0 and 1.1 only
    bool stall = false;       // accepts TCP connections, never reads or answers
    bool ipv6 = false;        // listens on ::1
};

class WsServer {
  public:
    // Throws when the server does not come up.
    explicit WsServer(WsServerOptions options = {}, std::string script = R"([["echo"]])");
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "ws://127.0.0.1:PORT" + path ("[::1]" on IPv6), or "wss://" behind TLS.
    std::string url(const std::string& path = "/") const;
    std::string url(const std::string& path, const std::string& host) const;

    // The steps of every later connection, as a JSON array text.
    void set_script(const std::string& json) const;
    // The log so far, a line per event.
    std::vector<std::string> events() const;
    std::vector<std::string> events_of(const std::string& kind) const;  // "accept", "recv", ...
    int accepted() const { return static_cast<int>(events_of("accept").size()); }
    // Waits until the log holds `count` events of `kind`.
    bool wait_for(const std::string& kind, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    void stop();
    std::string dir_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
    bool tls_ = false;
    bool ipv6_ = false;
};

}  // namespace lumavane::test
