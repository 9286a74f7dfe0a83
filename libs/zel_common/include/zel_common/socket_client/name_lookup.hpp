// Host name look-ups through the system resolver, which only blocks. Each look-up runs on a
// thread of its own (a bounded number at a time; more wait for a free thread), so a look-up
// that hangs holds back no other, and its caller waits no longer than its own deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zel_common/result.hpp"

namespace zel_common {

using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;

// Blocking: the addresses of `host` with `port`, in the resolver's order.
using NameResolver = std::function<Result<Addresses>(const std::string& host, std::uint16_t port)>;

// getaddrinfo; its failures read "failed to lookup address information: {}".
Result<Addresses> system_name_lookup(const std::string& host, std::uint16_t port);

// Replaces the resolver every later look-up uses (tests); an empty function restores the system
// resolver.
void set_name_resolver(NameResolver resolver);

// Look-up threads running at most at once.
inline constexpr std::size_t kMaxLookupThreads = 16;

// The addresses of `host`, or "deadline has elapsed" when `deadline` passes first; the look-up
// itself is then left to finish on its thread. For single-threaded run times (or strands).
boost::asio::awaitable<Result<Addresses>> lookup_host(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

}  // namespace zel_common
