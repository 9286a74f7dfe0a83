#include "ipc/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>

#include "ipc/auth/ipc_auth.hpp"
#include "ipc/client.hpp"
#include "ipc/connection_memory.hpp"
#include "ipc/connection_poller.hpp"
#include "ipc/fs/ipc_fs.hpp"
#include "ipc/main_run_loop.hpp"
#include "ipc/task_failure.hpp"
#include "os/error.hpp"
#include "os/process.hpp"
#include "os/socket_limits.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/fatal.hpp"
#include "zel_common/log.hpp"

namespace lumavane::ipc {

namespace asio = boost::asio;
using zel_common::make_error;
using zel_common::Result;
using zel_common::Status;
using zel_common::config::Config;

namespace {

constexpr const char* kTarget = "liblumavane::ipc";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Connections the accept loop takes in a row before it lets the other tasks run.
constexpr int kAcceptBurst = 32;

asio::awaitable<bool> ipc_server_alive(const std::string& postfix, const std::string& socket_path) {
    if (auto pid = ipc_fs::read_ipc_pid_file(socket_path + ".pid")) {
        const auto low = static_cast<std::uint32_t>(*pid & 0xffffffffu);
        auto theirs = os::process_name(low);
        auto mine = os::process_name(static_cast<std::uint32_t>(::getpid()));
        if (theirs && mine && *theirs == *mine && co_await probe_ipc_server_alive(postfix))
            co_return true;
    }
    co_return co_await probe_ipc_server_alive(postfix);
}

Result<UnixAcceptor> bind_listener(asio::any_io_executor executor, const std::string& postfix,
                                   const std::string& path) {
    auto fail = [&](const std::string& text) -> Result<UnixAcceptor> {
        ZLOG_ERROR(kTarget, "Failed to start ipc{} server at path {}: {}", postfix, path, text);
        return make_error(text);
    };
    if (path.find('\0') != std::string::npos)
        return fail("paths must not contain interior null bytes");
    if (path.size() > 107) return fail("path must be shorter than SUN_LEN");
    UnixAcceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path), ec);
    // The largest backlog the system grants: a flood of refused peers must not crowd out the
    // product's own non-blocking connects.
    if (!ec) acceptor.listen(os::max_listen_backlog(), ec);
    if (ec) return fail(os::error_text(ec.value()));
    return acceptor;
}

}  // namespace

std::optional<std::uint32_t> peer_uid(int socket_fd) {
    return os::peer_credentials(socket_fd).uid;
}

asio::awaitable<bool> probe_ipc_server_alive(std::string postfix) {
    auto conn = co_await ipc_connect(kIpcConnectTimeoutMs, postfix);
    if (!conn) co_return false;
    if (postfix != "_service") co_return true;
    if (auto sent = co_await conn->send(Data(msg::SyncConfig{})); !sent) co_return false;
    auto reply = co_await conn->next_timeout(kIpcReplyTimeoutMs);
    if (!reply || !*reply) co_return false;
    const auto* pair = (*reply)->sync_config();
    co_return pair != nullptr && pair->has_value();
}

asio::awaitable<Result<UnixAcceptor>> create_ipc_listener(std::string postfix) {
    const std::string path = Config::ipc_socket_path(postfix);
    const bool protect = ipc_fs::is_protected_ipc_postfix(postfix);

    auto resecured = ipc_fs::secure_ipc_parent_dir(postfix, path);
    if (!resecured) co_return resecured.error();

    if (*resecured) {
        // Others could write in the folder until now: nothing in it is the service's, not even
        // a listener that answers like it.
        if (auto st = ipc_fs::scrub_resecured_parent(postfix, path); !st) co_return st.error();
    } else if (!co_await ipc_server_alive(postfix, path)) {
        ipc_fs::clear_stale_ipc_socket(postfix, path);
    }

    auto acceptor = bind_listener(co_await asio::this_coro::executor, postfix, path);
    if (!acceptor) co_return acceptor;

    if (postfix == "_service") {
        ZLOG_INFO(kTarget, "Started protected ipc service server: postfix={}", postfix);
    } else {
        ZLOG_INFO(kTarget, "Started ipc{} server at path: {}", postfix, path);
    }

    if (::chmod(path.c_str(), protect ? 0666 : 0600) != 0) {
        const std::string text = os::error_text(errno);
        ZLOG_ERROR(kTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix,
                   path, text);
        ::unlink(path.c_str());
        boost::system::error_code ignored;
        acceptor->close(ignored);
        co_return make_error(text);
    }

    ipc_fs::record_ipc_pid_file(postfix, path + ".pid");
    co_return acceptor;
}

asio::awaitable<Status> ipc_server_loop(std::string postfix) {
    auto listener = co_await create_ipc_listener(postfix);
    if (!listener) co_return listener.error();
    const bool protect = ipc_fs::is_protected_ipc_postfix(postfix);
    auto executor = co_await asio::this_coro::executor;
    // The listener waits in the run time, so that the poller's set holds only connections: with
    // a single connection the set need not be asked which socket is ready.
    boost::system::error_code ec;
    listener->non_blocking(true, ec);
    if (ec) co_return make_error(os::error_text(ec.value()));
    const int listen_fd = listener->native_handle();
    auto poller = ConnectionPoller::create(executor);
    if (!poller) co_return poller.error();
    auto memory = std::make_shared<ConnectionMemory>();
    int taken = 0;  // connections taken since the loop last let the others run
    for (;;) {
        // A steady stream of connects must not keep the open connections waiting: after a burst
        // the loop lets every task that is ready run once before it takes more.
        if (taken == kAcceptBurst) {
            taken = 0;
            co_await asio::post(executor, asio::use_awaitable);
        }
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        int err = fd < 0 ? errno : 0;
        // A peer that gave up before it was taken is not an error (nor is a signal).
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            taken = 0;
            auto [wec] = co_await listener->async_wait(UnixAcceptor::wait_read, use_tuple);
            if (!wec) continue;
            err = wec.value();
        }
        if (err != 0) {
            ZLOG_ERROR(kTarget, "Couldn't get client: {}", os::error_structured(err));
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors: give the open connections a moment to end.
                asio::steady_timer pause(executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
            }
            continue;
        }
        ++taken;
        IpcConnection conn(PolledSocket(*poller, fd));
        if (protect && !ipc_auth::authorize_ipc_peer(conn.native_handle(), postfix)) continue;
        memory->opened();
        asio::co_spawn(executor, serve_ipc_connection(std::move(conn), postfix),
                       [memory](std::exception_ptr e) {
                           log_task_failure(e, "ipc connection task failed");
                           memory->closed();
                       });
    }
}

Status run_ipc_server_blocking(const std::string& postfix) {
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (...) {
        zel_common::fatal(kTarget, "Failed building the Runtime");
    }
    MainRunLoop main_run_loop(*io);
    std::optional<Status> result;
    asio::co_spawn(*io, ipc_server_loop(postfix), [&](std::exception_ptr e, Status st) {
        if (e) {
            result = make_error("ipc server task failed");
        } else {
            result = std::move(st);
        }
        io->stop();
    });
    io->run();
    return result ? *result : make_error("ipc server stopped");
}

}  // namespace lumavane::ipc
