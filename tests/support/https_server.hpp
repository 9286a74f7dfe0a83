// A loopback HTTP or HTTPS server for tests, answering each request through a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace lumavane::test {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool tls = false;  // it came over TLS
};

struct CannedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // No Content-Length: the body ends when the server closes the connection.
    bool close_delimited = false;
    // When set, the body is written `trickle_bytes` at a time with `trickle_pause` between.
    std::size_t trickle_bytes = 0;
    std::chrono::milliseconds trickle_pause{0};
};

class HttpsServer {
  public:
    using Handler = std::function<CannedResponse(const ReceivedRequest&)>;
    // TLS with `tls`, plain HTTP without it.
    explicit HttpsServer(Handler handler, std::optional<TlsServerOptions> tls = std::nullopt,
                         bool ipv6 = false);

    std::uint16_t port() const { return server_.port(); }
    // "https://127.0.0.1:PORT" (or http), for building URLs.
    std::string origin(const std::string& host = "127.0.0.1") const;
    int handshakes() const { return server_.handshakes(); }
    int accepted() const { return server_.accepted(); }
    int requests() const { return requests_.load(); }
    std::vector<ReceivedRequest> received() const;

  private:
    void serve(Conn& conn);
    Handler handler_;
    bool tls_;
    std::atomic<int> requests_{0};
    mutable std::mutex lock_;
    std::vector<ReceivedRequest> received_;
    LoopbackServer server_;  // last: its threads use the members above
};

// Parses a request header (request line and fields); false when malformed.
bool parse_request_header(const std::string& header, ReceivedRequest& out);

}  // namespace lumavane::test
