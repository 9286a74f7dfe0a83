// Sockets opened the way the service needs every one of them: close-on-exec, non-blocking,
// and without SIGPIPE where the system can turn that off per socket.
#pragma once

#include "os/error.hpp"
#include "os/fd.hpp"

namespace os {

// socket(family, type, protocol) with those properties set from the start.
SysResult<UniqueFd> open_socket(int family, int type, int protocol);

}  // namespace os
