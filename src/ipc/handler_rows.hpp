// Shared pieces of the handler's translation units.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <source_location>

#include "ipc/connection.hpp"

namespace lumavane::ipc {

// Sends a reply; a failure is only noted (the connection loop meets the broken connection next).
// `data` must outlive the wait, so callers hold it in a named local (LUMAVANE_REPLY).
boost::asio::awaitable<void> reply(IpcConnection& conn, const Data& data,
                                   std::source_location site);

#define LUMAVANE_REPLY(conn, ...)                                         \
    do {                                                                  \
        const ::lumavane::ipc::Data lumavane_reply_data = __VA_ARGS__;    \
        co_await ::lumavane::ipc::reply(conn, lumavane_reply_data,        \
                                        std::source_location::current()); \
    } while (0)

// The rows of the configuration-name table and the other record reads.
boost::asio::awaitable<void> handle_config_rows(Data& data, IpcConnection& conn);

// The rows of the session tables and the close request.
bool is_session_row(DataKind kind);
boost::asio::awaitable<void> handle_session_rows(Data& data, IpcConnection& conn);

}  // namespace lumavane::ipc
