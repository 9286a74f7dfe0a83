// What the connections of one server leave behind in the heap when they end.
#pragma once

#include <cstddef>

namespace lumavane::ipc {

// Counts a server's open connections and gives the heap's free pages back to the system once
// most of the connections that made it grow have ended. The connections' sockets wait in the
// server's own poller, so nothing of theirs stays behind in the run time.
class ConnectionMemory {
  public:
    void opened();
    void closed();

  private:
    std::size_t open_ = 0;
    std::size_t peak_ = 0;  // most connections open at once since the last release
};

}  // namespace lumavane::ipc
