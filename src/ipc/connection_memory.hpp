// What the connections of one server leave behind in the heap when they end.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>

namespace lumavane::ipc {

// Counts a server's open connections and gives the heap's free pages back to the system once
// most of the connections that made it grow have ended.
//
// The run time keeps the state it allocates for each socket for reuse, for good. Allocated one
// by one, those small blocks would sit between the buffers and frames of the connections
// they served and pin every page of them after the connections end; so the state is made in
// blocks, ahead of the connections that need it.
class ConnectionMemory {
  public:
    void opened(const boost::asio::any_io_executor& executor);
    void closed();

  private:
    std::size_t open_ = 0;
    std::size_t peak_ = 0;      // most connections open at once since the last release
    std::size_t reserved_ = 0;  // socket states made ahead
};

}  // namespace lumavane::ipc
