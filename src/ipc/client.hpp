// The client side of the local IPC: connecting to an endpoint within a time limit, and the
// small best-effort requests made of the caller's main endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/nat_type_test.hpp"
#include "ipc/connection.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/result.hpp"

namespace lumavane::ipc {

// Time limits of the client requests: the connect, and the wait for the reply.
inline constexpr std::uint64_t kIpcConnectTimeoutMs = 1000;
inline constexpr std::uint64_t kIpcReplyTimeoutMs = 1000;

// Per thread: a root caller asking for the main endpoint reaches the logged-in user's instead.
void set_connect_to_user_main_ipc(bool on);

// Connects to the endpoint of `postfix` (empty: the main endpoint).
boost::asio::awaitable<zel_common::Result<IpcConnection>> ipc_connect(std::uint64_t limit_ms,
                                                                      std::string postfix);

// Connects to the socket at `path`; the whole connect must finish within `limit_ms`.
boost::asio::awaitable<zel_common::Result<IpcConnection>> ipc_connect_endpoint(
    std::string path, std::uint64_t limit_ms);

using SocksWs = std::pair<std::optional<zel_common::config::Socks5Server>, std::string>;

// The proxy setting and "allow-websocket" from the main endpoint, else the local ones.
boost::asio::awaitable<SocksWs> fetch_socks_ws_over_ipc();

// The option table from the main endpoint, else the local merged one.
boost::asio::awaitable<zel_common::config::OptionMap> fetch_options_over_ipc();

using common::is_direct_network_mode;

}  // namespace lumavane::ipc
