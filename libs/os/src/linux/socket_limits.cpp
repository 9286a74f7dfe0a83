/*
 * Reads the kernel's cap on listen queues, or gives SOMAXCONN when no positive int can be read.
 */
#include "os/socket_limits.hpp"

#include <sys/socket.h>

#include <fstream>

namespace os {

int max_listen_backlog() {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    long value = 0;
    if (in >> value && value > 0 && value <= 0x7fffffff) return static_cast<int>(value);
    return SOMAXCONN;
}

}  // namespace os
