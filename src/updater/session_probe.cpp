/*
 * Asks the process of each listed graphical user over IPC whether it has no active connections,
 * and folds the answers into one bool. no_active_sessions runs probe_active_sessions on a private
 * io_context; that visits the user IDs one after another, and user_is_idle connects, checks who is
 * at the other end and only then puts the question. A failed step gives false, so true needs a
 * positive answer from every listed user.
 */
#include "updater/session_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <filesystem>

#include "ipc/auth/ipc_auth.hpp"
#include "ipc/client.hpp"
#include "os/process.hpp"
#include "platform/macos/install_paths.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/config/records.hpp"

namespace lumavane::updater {
namespace {

namespace asio = boost::asio;

// The peer must run as `uid` from the expected bundle; otherwise it is "Rejected user IPC peer
// for uid {}" (not logged).
bool trusted_peer(ipc::IpcConnection& conn, std::uint32_t uid,
                  const std::string& expected_executable) {
    auto peer = os::peer_credentials(conn.native_handle());
    if (!peer.uid || !peer.pid || *peer.pid == 0 || *peer.uid != uid) return false;
    auto peer_exe = ipc::ipc_auth::peer_executable_path(*peer.pid);
    if (!peer_exe) return false;
    std::error_code ec;
    // canonical resolves symbolic links and fails when the file is missing, so an absent bundle
    // ends in false through `ec`.
    auto expected = std::filesystem::canonical(expected_executable, ec);
    return !ec && ipc::ipc_auth::is_same_executable(*peer_exe, expected.string());
}

asio::awaitable<bool> user_is_idle(std::uint32_t uid, std::string expected_executable) {
    auto conn = co_await ipc::ipc_connect_endpoint(
        zel_common::config::Config::ipc_socket_dir(uid, "") + "/ipc", ipc::kIpcConnectTimeoutMs);
    if (!conn) co_return false;
    if (!trusted_peer(*conn, uid, expected_executable)) co_return false;
    if (!co_await conn->send(ipc::msg::HasNoActiveConns{std::nullopt})) co_return false;
    auto answer = co_await conn->next_timeout(ipc::kIpcReplyTimeoutMs);
    if (!answer || !*answer) co_return false;
    auto* reply = (*answer)->get_if<ipc::msg::HasNoActiveConns>();
    // An optional without a value is unequal to true, so a reply that merely echoes the question's
    // nullopt counts as not idle.
    co_return reply && reply->value == true;
}

// Stops at the first user that is not idle.
asio::awaitable<bool> probe_active_sessions() {
    const std::string app = zel_common::config::app_name();
    const std::string expected = platform::macos::app_path(app) + "/Contents/MacOS/" + app;
    for (auto uid : list_gui_session_uids())
        if (!co_await user_is_idle(uid, expected)) co_return false;
    co_return true;
}

}  // namespace

bool no_active_sessions() {
    try {
        asio::io_context io(1);
        bool idle = false;
        // The handler may capture `idle` by reference because io.run() returns only after the
        // probe has finished.
        asio::co_spawn(io, probe_active_sessions(),
                       [&](std::exception_ptr failure, bool answer) { idle = !failure && answer; });
        io.run();
        return idle;
    } catch (const std::exception&) {
        return false;  // no run time: counted as an active session
    }
}

}  // namespace lumavane::updater
