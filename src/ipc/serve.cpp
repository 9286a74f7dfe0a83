#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc/auth/ipc_auth.hpp"
#include "ipc/handler.hpp"
#include "ipc/server.hpp"
#include "zel_common/log.hpp"

namespace lumavane::ipc {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "liblumavane::ipc";

// The log lines are written outside the coroutine, so that their formatting space is not part
// of every connection's frame for the whole of its life.
void log_closed(const std::string& postfix, const std::string& why) {
    ZLOG_TRACE(kTarget, "ipc '{}' connection closed: {}", postfix, why);
}

void log_rejected(const std::string& postfix, const Data& data, int socket_fd) {
    ZLOG_WARN(kTarget,
              "Rejected non-sync data on protected _service IPC channel: postfix={}, "
              "data_kind={}, "
              "peer_uid={}",
              postfix, fmt::format("Discriminant({})", data.index()),
              ipc_auth::optional_text(peer_uid(socket_fd)));
}

// Reads and serves one message; false when the connection is to end. The message and the
// reader's state live in this frame only while there is a message.
asio::awaitable<bool> serve_one(IpcConnection& conn, const std::string& postfix, bool service) {
    // Woken for a readable socket, the frame is there at once.
    auto frame = conn.next_frame_now();
    if (!frame) frame.emplace(co_await conn.next_frame());
    auto next = IpcConnection::message_of(std::move(*frame));
    if (!next) {
        log_closed(postfix, next.error().message);
        co_return false;
    }
    if (!*next) co_return !service;
    Data& data = **next;
    if (service && !data.sync_config()) {
        log_rejected(postfix, data, conn.native_handle());
        co_return false;
    }
    co_await handle_ipc_message(data, conn);
    // A peer that cannot take its answer is gone: the frames it left unread are not served.
    if (const auto& failed = conn.send_error()) {
        log_closed(postfix, failed->message);
        co_return false;
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> serve_ipc_connection(IpcConnection conn, std::string postfix) {
    const bool service = postfix == "_service";
    for (;;) {
        if (conn.idle_needs_wait()) (void)co_await conn.idle_wait();
        if (!co_await serve_one(conn, postfix, service)) break;
    }
    // The socket leaves the poller and is closed once the tasks that are ready have had their
    // turn: a peer that closes and connects again wakes the server for both at once, and its
    // new connection is answered before the old one is taken down.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace lumavane::ipc
