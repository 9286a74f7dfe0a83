// The bare peers the IPC benchmarks measure the service against, and the blocking socket calls
// their clients use: a one-connection-at-a-time echo and a single-threaded epoll echo, both
// answering every request of a known size with fixed reply bytes.
#pragma once

#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace bench_ipc {

inline int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int listen_at(const std::string& path) {
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

inline bool read_exact(int fd, std::size_t n) {
    std::uint8_t buf[4096];
    while (n > 0) {
        ssize_t r = ::recv(fd, buf, std::min(n, sizeof buf), 0);
        if (r <= 0) return false;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// One request sent, one reply of `reply_size` bytes read back.
inline bool round_trip(int fd, const std::vector<std::uint8_t>& request, std::size_t reply_size) {
    return write_all(fd, request.data(), request.size()) && read_exact(fd, reply_size);
}

// Pins a thread (0: the calling one) to `cpu` (none when negative) and raises it to the highest
// fair-share priority, so the other work of a shared machine disturbs each side alike.
inline void pin_to(pid_t tid, int cpu) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -20);
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(tid, sizeof set, &set);
}

// Serves one connection at a time with blocking calls: the floor of a single round trip.
inline void run_blocking_echo(int listener, std::size_t request_size,
                              const std::vector<std::uint8_t>& reply) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        while (read_exact(fd, request_size) && write_all(fd, reply.data(), reply.size())) {
        }
        ::close(fd);
    }
}

// Serves every connection from one thread through epoll, as the service's run time does.
inline void run_epoll_echo(int listener, std::size_t request_size,
                           const std::vector<std::uint8_t>& reply) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::unordered_map<int, std::size_t> pending;  // request bytes received per connection
    std::vector<epoll_event> events(256);
    std::uint8_t buf[16384];
    for (;;) {
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) continue;
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == listener) {
                int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) continue;
                epoll_event cev{};
                cev.events = EPOLLIN;
                cev.data.fd = c;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                pending[c] = 0;
                continue;
            }
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0) {
                if (r < 0 && errno == EAGAIN) continue;
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                pending.erase(fd);
                continue;
            }
            std::size_t& got = pending[fd];
            got += static_cast<std::size_t>(r);
            for (; got >= request_size; got -= request_size)
                (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
}

}  // namespace bench_ipc
