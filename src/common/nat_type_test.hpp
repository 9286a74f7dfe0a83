// The NAT type test: two TCP connections from one local address and port to the rendezvous
// server's port and the port below it, each asking which public port the server saw. Equal
// ports mean the NAT keeps a local port's mapping across destinations (ASYMMETRIC), different
// ones that it does not (SYMMETRIC). Through a proxy or WebSocket the test is not run and
// SYMMETRIC is stored at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "zel_common/result.hpp"

namespace lumavane::common {

// No proxy setting and "allow-websocket" not exactly "Y".
bool is_direct_network_mode();

// How the main IPC endpoint's proxy setting and "allow-websocket" are fetched and stored here
// before a test (the IPC client installs its own at start); without one, the local ones stand.
using NetworkSettingsFetch = std::function<boost::asio::awaitable<void>()>;
void set_network_settings_fetch(NetworkSettingsFetch fetch);

// Starts the IPv6 probe and the NAT type test, each on a detached thread of its own, when the
// direct network mode differs from `was_direct`, its value before a settings change.
void start_nat_type_test(bool was_direct);

// The test thread's body: one test at a time; retried after growing pauses (1, 3, 7, ... 300
// seconds) until a NAT type is stored.
void nat_type_test_thread();

// One attempt: true when a NAT type was determined and stored.
boost::asio::awaitable<zel_common::Result<bool>> run_nat_type_test_round();

// Whether a test thread is at work.
bool nat_type_test_running();

// The pause between attempts, replaced by tests.
using NatTestSleep = std::function<void(std::chrono::seconds)>;
void set_nat_test_sleep(NatTestSleep sleep);

// A duration with its unit, the fraction without trailing zeros: "12.5ms", "1.000002s", "800ns".
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace lumavane::common
