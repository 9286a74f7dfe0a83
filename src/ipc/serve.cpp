#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>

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

// What serving a message left to its connection's task: whether the connection goes on, or the
// task that finishes the serving (its result says whether the connection goes on).
struct Served {
    bool go_on = true;
    std::optional<asio::awaitable<bool>> rest;
};

// After a message's handler: a peer that cannot take its answer is gone, and the frames it left
// unread are not served.
bool go_on_after_reply(IpcConnection& conn, const std::string& postfix) {
    if (const auto& failed = conn.send_error()) {
        log_closed(postfix, failed->message);
        return false;
    }
    return true;
}

// The handler's task for a message that needs one; the message lives in this frame only while
// it is handled.
asio::awaitable<bool> handle_in_task(Data data, IpcConnection& conn, const std::string& postfix) {
    co_await handle_ipc_message(data, conn);
    co_return go_on_after_reply(conn, postfix);
}

asio::awaitable<bool> finish_reply(asio::awaitable<void> rest, IpcConnection& conn,
                                   const std::string& postfix) {
    co_await std::move(rest);
    co_return go_on_after_reply(conn, postfix);
}

// Serves one received frame as far as it goes without waiting.
Served serve_frame(IpcConnection& conn, const std::string& postfix, bool service,
                   IpcConnection::FrameResult frame) {
    auto next = IpcConnection::message_of(std::move(frame));
    if (!next) {
        log_closed(postfix, next.error().message);
        return {false};
    }
    if (!*next) return {!service};
    Data& data = **next;
    if (service && !data.sync_config()) {
        log_rejected(postfix, data, conn.native_handle());
        return {false};
    }
    std::optional<asio::awaitable<void>> rest;
    if (!answer_now(data, conn, rest))
        return {true, handle_in_task(std::move(data), conn, postfix)};
    if (rest) return {true, finish_reply(std::move(*rest), conn, postfix)};
    return {go_on_after_reply(conn, postfix)};
}

asio::awaitable<bool> wait_and_serve(IpcConnection& conn, const std::string& postfix,
                                     bool service) {
    auto served = serve_frame(conn, postfix, service, co_await conn.next_frame());
    if (served.rest) co_return co_await std::move(*served.rest);
    co_return served.go_on;
}

// Reads and serves one message as far as it goes without waiting.
Served serve_now(IpcConnection& conn, const std::string& postfix, bool service) {
    // Woken for a readable socket, the frame is there at once.
    auto frame = conn.next_frame_now();
    if (!frame) return {true, wait_and_serve(conn, postfix, service)};
    return serve_frame(conn, postfix, service, std::move(*frame));
}

// A connection as the server's poller serves it while its task waits idle.
struct ReadyServing {
    IpcConnection& conn;
    const std::string& postfix;
    bool service;
    // What the task goes on with once it is resumed, or the exception it ends with.
    std::optional<Served> left;
    std::exception_ptr failure;
};

// Serves a readable connection in the poller's hand-over, message by message as the task would
// after its idle wait, for as long as nothing has to wait: true once the connection waits idle
// again, false (with `left` set) when its task is to go on.
bool serve_ready(void* context) {
    auto& serving = *static_cast<ReadyServing*>(context);
    try {
        for (;;) {
            Served served = serve_now(serving.conn, serving.postfix, serving.service);
            if (served.rest || !served.go_on) {
                serving.left.emplace(std::move(served));
                return false;
            }
            if (serving.conn.idle_needs_wait()) return true;
        }
    } catch (...) {
        serving.failure = std::current_exception();
        return false;
    }
}

}  // namespace

asio::awaitable<void> serve_ipc_connection(IpcConnection conn, std::string postfix) {
    ReadyServing serving{conn, postfix, postfix == "_service", std::nullopt, nullptr};
    for (;;) {
        std::optional<Served> served;
        if (conn.idle_needs_wait()) {
            (void)co_await conn.idle_wait(serve_ready, &serving);
            if (serving.failure) std::rethrow_exception(std::exchange(serving.failure, nullptr));
            served = std::exchange(serving.left, std::nullopt);
        }
        if (!served) served = serve_now(conn, postfix, serving.service);
        if (served->rest) served->go_on = co_await std::move(*served->rest);
        if (!served->go_on) break;
    }
    // The socket leaves the poller and is closed once the tasks that are ready have had their
    // turn: a peer that closes and connects again wakes the server for both at once, and its
    // new connection is answered before the old one is taken down.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace lumavane::ipc
