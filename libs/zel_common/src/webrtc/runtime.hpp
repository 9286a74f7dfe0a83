// The process's WebRTC I/O run time: two worker threads named "webrtc-io" and the stack's
// peer-connection factory, built on first use and kept for the life of the process, or absent
// for good when building them failed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zel_common/webrtc/stack.hpp"

namespace zel_common::webrtc {

class Runtime {
  public:
    virtual ~Runtime() = default;
    virtual boost::asio::any_io_executor executor() = 0;
    virtual stack::Factory& factory() = 0;
};

// None when the build failed ("failed to build the WebRTC I/O runtime: {}" logged once).
Runtime* webrtc_io_runtime();

// Runs `task` on the run time, detached; an exception it throws is logged.
void spawn_detached(Runtime& runtime, boost::asio::awaitable<void> task);

}  // namespace zel_common::webrtc
