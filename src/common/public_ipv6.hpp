// The public IPv6 probe: the local address the system would use towards a public IPv6
// address, when it is a global unicast one, then a race of the STUN servers for the address
// they see, within one time limit. The result is kept in PUBLIC_IPV6; probes closer than 60
// seconds apart do nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/stun_codec.hpp"
#include "zel_common/result.hpp"

namespace lumavane::common {

inline constexpr std::chrono::seconds kIpv6ProbeSpacing{60};

// The address found last (its port 0), none until one is found.
std::optional<stun::MappedAddress> public_ipv6_address();

// 2000::/3.
bool is_global_unicast(const boost::asio::ip::address_v6& address);

// The thread body: builds a single-threaded run time and runs detect_public_ipv6 on it.
void ipv6_probe_thread();
void run_ipv6_probe();
boost::asio::awaitable<void> detect_public_ipv6();

// The local step; false when the probe is skipped (within the spacing of the last one), true
// when the STUN step is to follow.
boost::asio::awaitable<bool> find_public_ipv6_locally();
boost::asio::awaitable<void> find_public_ipv6_via_stun();

// One Binding transaction with the first IPv6 address of `server` (host:port): the server text
// and the IPv6 address it reports. Only an answer from that address to this request counts.
boost::asio::awaitable<zel_common::Result<std::pair<std::string, stun::MappedAddress>>>
stun_query_ipv6(std::string server);

// The probe's clock and time limits, replaced by tests.
struct Ipv6ProbeTiming {
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    std::chrono::milliseconds stun_time_limit{5000};  // the whole race
    std::chrono::milliseconds resend_interval{1000};
    std::chrono::milliseconds transaction_limit{10000};  // one query's own limit
};
void set_ipv6_probe_timing(Ipv6ProbeTiming timing);
// Forgets the address and the time of the last probe (tests).
void reset_public_ipv6();

}  // namespace lumavane::common
