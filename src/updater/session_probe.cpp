#include "updater/session_probe.hpp"

#include <filesystem>
#include <mutex>

#include "os/system_paths.hpp"
#include "updater/ipc_client_seam.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/config/records.hpp"

namespace lumavane::updater {
namespace {

struct Override {
    std::mutex lock;
    std::function<bool()> probe;
};

Override& override_state() {
    static Override* o = new Override;
    return *o;
}

// One user's process: reachable within the time-out, running as that user from the expected
// bundle, and answering that it has no active connections.
bool user_is_idle(std::uint32_t uid, const std::string& expected_executable) {
    auto conn = seam::ipc_connect_endpoint(zel_common::config::Config::ipc_socket_dir(uid, "") + "/ipc", 1000);
    if (!conn) return false;
    auto peer = conn->peer();
    if (!peer || peer->pid <= 0 || peer->uid != uid) return false;  // "Rejected user IPC peer for uid {}"
    auto peer_exe = seam::peer_executable_path(peer->pid);
    if (!peer_exe) return false;
    std::error_code ec;
    auto expected = std::filesystem::canonical(expected_executable, ec);
    if (ec || !seam::is_same_executable(*peer_exe, expected.string())) return false;
    if (!conn->send(ipc::msg::HasNoActiveConns{std::nullopt})) return false;
    auto answer = conn->next_timeout(1000);
    if (!answer || !*answer) return false;
    auto* reply = (*answer)->get_if<ipc::msg::HasNoActiveConns>();
    return reply && reply->value == true;
}

bool probe_active_sessions_blocking() {
    const std::string app = zel_common::config::app_name();
    const std::string expected = os::system_path("/Applications/" + app + ".app/Contents/MacOS/" + app);
    for (auto uid : list_gui_session_uids())
        if (!user_is_idle(uid, expected)) return false;
    return true;
}

}  // namespace

void set_session_probe_override(std::function<bool()> probe) {
    std::lock_guard guard(override_state().lock);
    override_state().probe = std::move(probe);
}

bool no_active_sessions() {
    std::function<bool()> probe;
    {
        std::lock_guard guard(override_state().lock);
        probe = override_state().probe;
    }
    if (probe) return probe();
    return probe_active_sessions_blocking();
}

}  // namespace lumavane::updater
