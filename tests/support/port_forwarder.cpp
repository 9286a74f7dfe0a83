/*
 * Accepts connections on one loopback port, joins each to a new connection to the target port and
 * copies bytes between the two on a thread of its own. The constructor opens the listener and
 * starts the accept thread, which adds one pump thread per joined pair. The accept thread and the
 * pumps also poll the read end of a shared stop pipe. The destructor writes one byte there that no
 * thread reads, so the pipe stays readable and ends them one after another.
 */
#include "support/port_forwarder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumavane_test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Copies both ways until either side ends, or the stop pipe becomes readable.
void pump(int a, int b, int stop) {
    char buf[16384];
    while (true) {
        pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        if (fds[2].revents) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                done = true;
                break;
            }
            int out = i == 0 ? b : a;
            // send may take fewer bytes than asked: with n = 1000 and a first send of 600, the
            // next one sends 400 from buf + 600.
            for (ssize_t off = 0; off < n;) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE
                // would by default end the test process.
                ssize_t w = ::send(out, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0) {
                    done = true;
                    break;
                }
                off += w;
            }
        }
        if (done) break;
    }
    ::close(a);
    ::close(b);
}

}  // namespace

PortForwarder::PortForwarder(std::uint16_t listen_port, std::uint16_t target_port)
    : target_port_(target_port) {
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto addr = loopback(listen_port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
        if (fd >= 0) ::close(fd);
        return;
    }
    // Set only once bind and listen have succeeded, because ok() tests it, and before the thread
    // starts, because accept_loop reads it.
    listen_fd_ = fd;
    acceptor_ = std::thread([this] { accept_loop(); });
}

void PortForwarder::accept_loop() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto addr = loopback(target_port_);
        if (upstream < 0 ||
            ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(client);
            if (upstream >= 0) ::close(upstream);
            continue;
        }
        // The pump owns both sockets from here and closes them. No lock is needed: only this
        // thread touches pumps_ until the destructor has joined it.
        pumps_.emplace_back(pump, client, upstream, stop_pipe_[0]);
    }
}

PortForwarder::~PortForwarder() {
    if (stop_pipe_[1] >= 0) {
        char c = 1;
        (void)!::write(stop_pipe_[1], &c, 1);
    }
    // The acceptor goes first, as it could otherwise add to pumps_ during the loop below. The
    // descriptors are closed last, when no thread polls them any more.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int f : stop_pipe_)
        if (f >= 0) ::close(f);
}

}  // namespace lumavane_test
