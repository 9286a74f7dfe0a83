// Turning a connection target into a connected transport stream: WebRTC endpoints, WebSocket
// URLs, and TCP through the configured proxy or directly to each address the target resolves
// to. Also the two small operations on host:port texts the rendezvous client needs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zel_common/result.hpp"
#include "zel_common/stream/transport_stream.hpp"

namespace zel_common {

// An IPv6 literal with at least one hexadecimal digit at both ends, bare, or in brackets
// followed by ":port".
bool looks_like_ipv6(std::string_view text);

// `host` with ":port" appended when it has no port yet (brackets around a bare IPv6 literal).
std::string format_ipv6_target(std::string_view host, std::int32_t port);

// `host` with its port moved by `offset`; unchanged when no port above 0 can be read.
std::string offset_port(std::string_view host, std::int32_t offset);

// The socket addresses a target stands for: an IP socket address as it is, otherwise
// host:port looked up with the system resolver on a thread of its own, for at most
// `timeout_ms` ("deadline has elapsed").
boost::asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_target(std::string target,
                                                                          std::uint64_t timeout_ms);

boost::asio::awaitable<Result<TransportStream>> open_transport(std::string target,
                                                               std::uint64_t timeout_ms);

boost::asio::awaitable<Result<TransportStream>> open_tcp_connection(
    std::string target, std::optional<tcp::endpoint> local, std::uint64_t timeout_ms);

}  // namespace zel_common
