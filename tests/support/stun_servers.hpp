// STUN servers for tests, on [::1]: the packaged STUN server started on a free port with its
// own temporary configuration (STUN only, no relay, loopback only), and a responder of our own
// whose answers the test writes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/stun_codec.hpp"
#include "os/fd.hpp"

namespace lumavane::test {

class TurnServer {
  public:
    TurnServer();
    ~TurnServer();
    TurnServer(const TurnServer&) = delete;
    TurnServer& operator=(const TurnServer&) = delete;

    // Whether it answers Binding requests; `why` says what went wrong otherwise.
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    std::uint16_t port() const { return port_; }
    // "stun:[::1]:<port>"
    std::string url() const { return "stun:[::1]:" + std::to_string(port_); }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool ready_ = false;
    std::string why_;
};

// One request as the responder got it, and the ways it can answer.
class StunExchange {
  public:
    StunExchange(int fd, int other_fd, std::vector<std::uint8_t> datagram,
                 std::vector<std::uint8_t> peer)
        : fd_(fd), other_fd_(other_fd), datagram_(std::move(datagram)), peer_(std::move(peer)) {}
    const std::vector<std::uint8_t>& datagram() const { return datagram_; }
    // The request read back; its type is 0 when it does not read.
    common::stun::Message request() const;
    // The Binding success response to the request, mapping `address`.
    std::vector<std::uint8_t> success(const common::stun::MappedAddress& address) const;
    void send(const std::vector<std::uint8_t>& bytes) const;
    // From another port of the responder's host: not the server's address.
    void send_from_elsewhere(const std::vector<std::uint8_t>& bytes) const;

  private:
    int fd_, other_fd_;
    std::vector<std::uint8_t> datagram_;
    std::vector<std::uint8_t> peer_;  // the sockaddr_in6
};

class StunResponder {
  public:
    // Called on the responder's thread for each datagram it receives.
    using Script = std::function<void(const StunExchange&, int request_number)>;
    explicit StunResponder(Script script);
    ~StunResponder();
    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "stun:[::1]:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }

  private:
    void serve();
    Script script_;
    os::UniqueFd fd_, other_fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace lumavane::test
