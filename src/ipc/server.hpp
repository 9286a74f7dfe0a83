// The server side of the local IPC: the hardened listener of one endpoint, peer
// authentication on protected endpoints, and one task per admitted connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "ipc/connection.hpp"
#include "zel_common/result.hpp"

namespace lumavane::ipc {

using UnixAcceptor = boost::asio::local::stream_protocol::acceptor;

// Builds a single-threaded run time on the calling thread and serves `postfix` on it.
zel_common::Status run_ipc_server_blocking(const std::string& postfix);

// Creates the listener and accepts for ever; returns only the listener's error.
boost::asio::awaitable<zel_common::Status> ipc_server_loop(std::string postfix);

// The endpoint's directory, stale entries, socket and pid file, then the listener.
boost::asio::awaitable<zel_common::Result<UnixAcceptor>> create_ipc_listener(std::string postfix);

// Whether a server answers on the endpoint (on "_service": with the stored configuration).
boost::asio::awaitable<bool> probe_ipc_server_alive(std::string postfix);

// Serves one admitted connection until it ends or breaks the endpoint's rule.
boost::asio::awaitable<void> serve_ipc_connection(IpcConnection conn, std::string postfix);

// The effective user ID at the other end of a socket, none when it cannot be read.
std::optional<std::uint32_t> peer_uid(int socket_fd);

}  // namespace lumavane::ipc
