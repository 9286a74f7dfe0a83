/*
 * Connects to local IPC sockets and fetches two groups of settings over them. A connect by postfix
 * first settles on a socket path, which for a root caller may mean searching the process table,
 * and then races the connection attempt against a deadline. Each fetch sends a request without
 * content, accepts only a reply of the same kind that carries a value, stores it in the
 * configuration and returns it. Failure at any step falls through to the values the configuration
 * already holds.
 */
#include "ipc/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "os/error.hpp"
#include "os/process.hpp"
#include "os/system_paths.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/password.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/config/proxy_setting.hpp"
#include "zel_common/config/rendezvous_server.hpp"

namespace lumavane::ipc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using zel_common::make_error;
using zel_common::Result;
using zel_common::config::Config;

namespace {

// Errors arrive as the first tuple element instead of being thrown, so they can be turned into
// results.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Each thread has its own flag, so it must be set on the thread where `ipc_connect` starts
// running.
thread_local bool CONNECT_TO_USER_MAIN_IPC = false;

// The main endpoint of the user running the product's "--server" process, for a root caller.
Result<std::string> user_main_ipc_path() {
    auto exe = os::current_executable_path();
    if (!exe) return make_error(exe.error().text());
    char* resolved = ::realpath(exe->c_str(), nullptr);
    if (!resolved) return make_error(os::error_text(errno));
    std::string self(resolved);
    std::free(resolved);

    const auto me = static_cast<std::uint32_t>(::getpid());
    std::vector<std::uint32_t> uids;
    for (const auto& p : os::process_table()) {
        // The flag counts only as the first argument, and this process is left out of its own
        // search.
        if (p.pid == me || p.args.size() < 2 || p.args[1] != "--server" || p.exe.empty()) continue;
        char* canon = ::realpath(p.exe.c_str(), nullptr);
        if (!canon) continue;
        bool same = self == canon;
        std::free(canon);
        if (!same) continue;
        // A process that cannot be resolved is skipped, but a matching one without a uid fails the
        // whole search, since the choice below would rest on an incomplete list.
        if (!p.uid) return make_error("Failed to read --server process uid");
        uids.push_back(*p.uid);
    }
    const auto console = os::file_owner(os::system_path("/dev/console"));
    // `unique` removes only adjacent duplicates, so sorting comes first: 501, 0, 501 becomes 0,
    // 501.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::uint32_t uid;
    // No server process falls back to the console's owner, and a single user is taken as is. Among
    // several, only the console's owner can be chosen: 501 and 502 with console 502 gives 502,
    // while console 0 gives an error.
    if (uids.empty()) {
        if (!console) return make_error("No --server process found for user main IPC");
        uid = *console;
    } else if (uids.size() == 1) {
        uid = uids.front();
    } else if (console && std::find(uids.begin(), uids.end(), *console) != uids.end()) {
        uid = *console;
    } else {
        return make_error("Multiple --server processes found for user main IPC");
    }
    return Config::ipc_socket_dir(uid, "") + "/ipc";
}

}  // namespace

void set_connect_to_user_main_ipc(bool on) {
    CONNECT_TO_USER_MAIN_IPC = on;
}

asio::awaitable<Result<IpcConnection>> ipc_connect_endpoint(std::string path,
                                                            std::uint64_t limit_ms) {
    // The cap of 2^40 ms, about 34 years, keeps a huge limit from overflowing the clock's time
    // point.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::min<std::uint64_t>(limit_ms, 1ull << 40));
    // A null byte would end the path early in the system call and name a different socket.
    if (path.find('\0') != std::string::npos)
        co_return make_error("paths must not contain interior null bytes");
    // 103 bytes and the terminating null fill the 104-byte `sun_path` of macOS.
    if (path.size() > 103) co_return make_error("path must be shorter than SUN_LEN");
    auto executor = co_await asio::this_coro::executor;
    UnixSocket socket(executor);
    boost::system::error_code ec;
    socket.open(asio::local::stream_protocol(), ec);
    if (ec) co_return make_error(os::error_text(ec.value()));
    asio::steady_timer timer(executor);
    timer.expires_at(deadline);
    // The first operation to finish cancels the other. Since errors do not throw here, a refused
    // connect also counts as finished and is reported at once instead of waiting for the deadline.
    // Index 1 means the timer won.
    auto which =
        co_await (socket.async_connect(asio::local::stream_protocol::endpoint(path), use_tuple) ||
                  timer.async_wait(use_tuple));
    if (which.index() == 1) co_return make_error(kDeadlineElapsed);
    auto [cec] = std::get<0>(which);
    if (cec) co_return make_error(os::error_text(cec.value()));
    co_return IpcConnection(std::move(socket));
}

asio::awaitable<Result<IpcConnection>> ipc_connect(std::uint64_t limit_ms, std::string postfix) {
    // The redirect covers only the main endpoint, which has the empty postfix; other channels keep
    // their usual path.
    if (CONNECT_TO_USER_MAIN_IPC && ::geteuid() == 0 && postfix.empty()) {
        auto path = user_main_ipc_path();
        if (!path) co_return path.error();
        co_return co_await ipc_connect_endpoint(*path, limit_ms);
    }
    co_return co_await ipc_connect_endpoint(Config::ipc_socket_path(postfix), limit_ms);
}

asio::awaitable<SocksWs> fetch_socks_ws_over_ipc() {
    if (auto conn = co_await ipc_connect(kIpcConnectTimeoutMs, "")) {
        if (auto sent = co_await conn->send(Data(msg::SocksWs{})); sent) {
            auto reply = co_await conn->next_timeout(kIpcReplyTimeoutMs);
            // The outer result tells whether waiting succeeded, the inner one whether a message
            // came; both are needed before reading it.
            if (reply && *reply) {
                if (auto* m = (*reply)->get_if<msg::SocksWs>(); m && m->value) {
                    auto [socks, ws] = *m->value;
                    Config::put_socks(socks);
                    Config::put_option("allow-websocket", ws);
                    co_return SocksWs{std::move(socks), std::move(ws)};
                }
            }
        }
    }
    co_return SocksWs{Config::socks(), Config::option("allow-websocket")};
}

asio::awaitable<zel_common::config::OptionMap> fetch_options_over_ipc() {
    if (auto conn = co_await ipc_connect(kIpcConnectTimeoutMs, "")) {
        if (auto sent = co_await conn->send(Data(msg::Options{})); sent) {
            auto reply = co_await conn->next_timeout(kIpcReplyTimeoutMs);
            if (reply && *reply) {
                if (auto* m = (*reply)->get_if<msg::Options>(); m && m->value) {
                    // Stored before the move below, which would leave the map without its
                    // contents.
                    Config::put_options(*m->value);
                    co_return std::move(*m->value);
                }
            }
        }
    }
    co_return Config::options();
}

}  // namespace lumavane::ipc
