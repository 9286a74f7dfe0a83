#include "os/socket.hpp"

#include <sys/socket.h>

namespace os {

SysResult<UniqueFd> open_socket(int family, int type, int protocol) {
    // Linux sets both flags atomically at creation. It has no per-socket SIGPIPE switch:
    // Asio sends with MSG_NOSIGNAL instead.
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
    if (!fd) return last_error();
    return fd;
}

}  // namespace os
