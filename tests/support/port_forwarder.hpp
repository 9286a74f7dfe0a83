// Forwards TCP connections from a fixed loopback port (such as 443, which URLs without a port
// reach) to a test server's ephemeral port.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace lumavane_test {

class PortForwarder {
  public:
    // Listens on 127.0.0.1:`listen_port`; `ok()` is false when the port cannot be bound.
    PortForwarder(std::uint16_t listen_port, std::uint16_t target_port);
    ~PortForwarder();
    PortForwarder(const PortForwarder&) = delete;
    PortForwarder& operator=(const PortForwarder&) = delete;
    bool ok() const { return listen_fd_ >= 0; }

  private:
    void accept_loop();
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t target_port_;
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};

}  // namespace lumavane_test
