// The close request: held keys released, privacy mode turned off (server process), the
// graphical application relaunched (main process), and the process ended.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace lumavane::ipc {

// Completes after `seconds` on the calling task's run time. A negative, infinite, not-a-number
// or unrepresentably long duration is a broken invariant.
boost::asio::awaitable<void> sleep_secs(float seconds);

// Ends the process with exit status -1 (255 to its parent); never completes. The other
// connections of the run time go on being served while it sleeps.
boost::asio::awaitable<void> handle_close_request();

}  // namespace lumavane::ipc
