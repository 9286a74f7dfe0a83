// The rendezvous-server probe: when several servers are configured, each is timed to an
// established connection, all at once, and the configuration store makes the fastest one that
// answered the current server. One probe runs at a time: a request made while one runs is
// answered by it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace lumavane::common {

// The handler's `TestRendezvousServer`: starts the probe on a detached thread unless one is
// running already.
void spawn_rendezvous_probe_thread();
bool rendezvous_probe_running();

// The thread body: a single-threaded run time running probe_rendezvous_servers.
void rendezvous_probe_thread();
boost::asio::awaitable<void> probe_rendezvous_servers();
// Records the latency to `server` in µs (-1 when no connection was made in time).
boost::asio::awaitable<void> probe_rendezvous_server(std::string server);

// `server` unchanged; for the empty text, the process's run-time server override, which
// nothing in this service sets (so the empty text again).
std::string default_rendezvous_server(std::string server);

// The bound of each probe's connection (18000 ms), replaced by tests.
void set_rendezvous_probe_timeout(std::chrono::milliseconds timeout);

}  // namespace lumavane::common
