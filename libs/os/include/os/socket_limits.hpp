// Limits the system sets on sockets (macOS: the sysctl "kern.ipc.somaxconn").
#pragma once

namespace os {

// The largest listen backlog the system grants; SOMAXCONN when it cannot be read.
int max_listen_backlog();

}  // namespace os
