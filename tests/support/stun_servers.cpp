/*
 * Gives tests two kinds of STUN server on the IPv6 loopback address: a coturn child process with a
 * generated configuration, and a thread that hands each datagram to a callback. TurnServer starts
 * and probes its child in the constructor and reports these failures through why_, so callers
 * check ready() first. StunResponder wraps each request and its sender's address in a StunExchange
 * and passes that to the script, which decides what to send back, from which socket, or nothing at
 * all.
 */
#include "support/stun_servers.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "os/error.hpp"
#include "os/socket.hpp"

namespace lumavane::test {
namespace {

namespace stun = common::stun;
using Clock = std::chrono::steady_clock;

constexpr const char* kTurnServer = "/usr/bin/turnserver";

struct BoundUdp {
    os::UniqueFd fd;
    std::uint16_t port = 0;
};

// A UDP socket on [::1] with a port of the system's choosing.
os::SysResult<BoundUdp> bind_loopback_udp() {
    auto fd = os::open_socket(AF_INET6, SOCK_DGRAM, 0);
    if (!fd) return std::move(fd).error();
    // Port 0 in the zeroed address asks the system to choose; getsockname then reads the choice
    // back into addr, in network byte order.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return os::last_error();
    return BoundUdp{std::move(*fd), ntohs(addr.sin6_port)};
}

// One Binding request to [::1]:port; true when a success response to it comes back in time.
bool answers_binding(std::uint16_t port, std::chrono::milliseconds wait) {
    auto own = bind_loopback_udp();
    if (!own) return false;
    const int fd = own->fd.get();
    stun::Message request;
    request.type = stun::kBindingRequest;
    // The random id ties the answer to this request; a response with another id counts as no
    // answer.
    randombytes_buf(request.transaction_id.data(), request.transaction_id.size());
    const auto bytes = stun::encode(request);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(port);
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    bool ok = false;
    // poll bounds the wait, and only one datagram is looked at: a wrong first one makes the whole
    // probe fail.
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
        std::uint8_t buffer[1500];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            auto answer = stun::decode(std::span(buffer, static_cast<std::size_t>(n)));
            ok = answer && answer->transaction_id == request.transaction_id &&
                 answer->type == stun::kBindingSuccess;
        }
    }
    return ok;
}

}  // namespace

TurnServer::TurnServer() {
    if (::access(kTurnServer, X_OK) != 0) {
        why_ = std::string(kTurnServer) + " is missing: scripts/bootstrap.sh installs coturn";
        return;
    }
    char dir_template[] = "/tmp/lumavane-turn.XXXXXX";
    if (!::mkdtemp(dir_template)) {
        why_ = "mkdtemp failed";
        return;
    }
    dir_ = dir_template;
    auto probe = bind_loopback_udp();
    if (!probe) {
        why_ = "no free UDP port on [::1]";
        return;
    }
    port_ = probe->port;
    probe->fd.reset();  // the server binds the port
    const std::string config = dir_ + "/turnserver.conf";
    {
        // The stream is closed at the end of this block, which flushes the file before the child
        // reads it.
        std::ofstream out(config);
        out << "listening-ip=::1\n"
            << "listening-port=" << port_ << "\n"
            << "stun-only\nno-cli\nno-tls\nno-dtls\nno-tcp\nno-rfc5780\n"
            << "relay-threads=1\nsimple-log\nno-stdout-log\n"
            << "log-file=" << dir_ << "/turn.log\n"
            << "pidfile=" << dir_ << "/turn.pid\n"
            << "userdb=" << dir_ << "/turndb\n";
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(kTurnServer, kTurnServer, "-c", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) {
        why_ = "fork failed";
        return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        // A try without an answer waits its full 200 ms, which paces the loop without a sleep:
        // about 100 tries fit into 20 s.
        if (answers_binding(port_, std::chrono::milliseconds(200))) {
            ready_ = true;
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped, so the destructor must not signal this pid. A failed
            // execl ends up here too, with status 127.
            pid_ = -1;
            why_ = "turnserver ended before answering";
            return;
        }
    }
    why_ = "turnserver did not answer within 20 s";
}

TurnServer::~TurnServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // SIGTERM gets 5 s to work, checked every 10 ms, before SIGKILL forces the end.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(10'000);
        }
    }
    if (!dir_.empty()) {
        // Removed only after the server has ended, since its log, pid file and database are
        // configured to live in this directory.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

stun::Message StunExchange::request() const {
    return stun::decode(datagram_).value_or(stun::Message{});
}

std::vector<std::uint8_t> StunExchange::success(const stun::MappedAddress& address) const {
    stun::Message response;
    response.type = stun::kBindingSuccess;
    // A client matches a response to its request by this id, so it is copied from the datagram.
    response.transaction_id = request().transaction_id;
    response.xor_mapped_address = address;
    response.software = "test responder";
    return stun::encode(response, true);
}

void StunExchange::send(const std::vector<std::uint8_t>& bytes) const {
    (void)::sendto(fd_, bytes.data(), bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(peer_.data()),
                   static_cast<socklen_t>(peer_.size()));
}

void StunExchange::send_from_elsewhere(const std::vector<std::uint8_t>& bytes) const {
    (void)::sendto(other_fd_, bytes.data(), bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(peer_.data()),
                   static_cast<socklen_t>(peer_.size()));
}

StunResponder::StunResponder(Script script) : script_(std::move(script)) {
    if (auto bound = bind_loopback_udp()) {
        fd_ = std::move(bound->fd);
        port_ = bound->port;
    }
    if (auto other = bind_loopback_udp()) other_fd_ = std::move(other->fd);
    // Started last, since serve uses the descriptors from the moment the thread runs.
    thread_ = std::thread([this] { serve(); });
}

StunResponder::~StunResponder() {
    // serve looks at the flag at least every 20 ms while idle. Joining before the members go keeps
    // the descriptors and the script valid for the thread.
    stopping_ = true;
    thread_.join();
}

void StunResponder::serve() {
    while (!stopping_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        std::uint8_t buffer[1500];
        sockaddr_in6 from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        const auto* peer = reinterpret_cast<const std::uint8_t*>(&from);
        StunExchange exchange(fd_.get(), other_fd_.get(),
                              std::vector<std::uint8_t>(buffer, buffer + n),
                              std::vector<std::uint8_t>(peer, peer + len));
        // The count rises before the script runs, so the first request is number 1 and requests()
        // already includes the one being answered.
        script_(exchange, ++requests_);
    }
}

}  // namespace lumavane::test
