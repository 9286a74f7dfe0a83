// Sockets opened the way the service needs every one of them: close-on-exec, non-blocking,
// and without SIGPIPE where the system can turn that off per socket.
#pragma once

#include <cstddef>

#include "os/error.hpp"
#include "os/fd.hpp"

namespace os {

// socket(family, type, protocol) with those properties set from the start.
SysResult<UniqueFd> open_socket(int family, int type, int protocol);

// One recv(2), or one send(2) that raises no SIGPIPE, on a connected socket: the byte count,
// or -1 with errno set. Unlike the C library's own these are no thread cancellation points,
// which in a multi-threaded process cost two atomic operations around every call (the service
// cancels no thread).
long socket_recv(int fd, void* data, std::size_t size);
long socket_send(int fd, const void* data, std::size_t size);

}  // namespace os
