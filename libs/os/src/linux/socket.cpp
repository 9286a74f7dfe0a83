#include "os/socket.hpp"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace os {

SysResult<UniqueFd> open_socket(int family, int type, int protocol) {
    // Linux sets both flags atomically at creation. It has no per-socket SIGPIPE switch:
    // Asio sends with MSG_NOSIGNAL instead.
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
    if (!fd) return last_error();
    return fd;
}

long socket_recv(int fd, void* data, std::size_t size) {
    return ::syscall(SYS_recvfrom, fd, data, size, 0, nullptr, nullptr);
}

long socket_send(int fd, const void* data, std::size_t size) {
    return ::syscall(SYS_sendto, fd, data, size, MSG_NOSIGNAL, nullptr, 0);
}

}  // namespace os
