#include "ipc/auth/ipc_auth.hpp"

#include <fmt/format.h>

#include "os/system_paths.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log.hpp"
#include "zel_common/throttled_counter.hpp"

namespace lumavane::ipc::ipc_auth {
namespace {

constexpr const char* kTarget = "liblumavane::ipc::ipc_auth";

constinit zel_common::ThrottledCounter USER_CHECK_REJECTIONS{std::chrono::seconds(5)};
// A console user can connect from a foreign executable as fast as the service accepts: its
// line is throttled like the user check's, or it would push the rotated logs out in minutes.
constinit zel_common::ThrottledCounter EXECUTABLE_CHECK_REJECTIONS{std::chrono::seconds(5)};

using zel_common::make_error;

}  // namespace

zel_common::Status check_peer_executable(std::string_view postfix,
                                         std::optional<std::uint32_t> pid) {
    if (!pid)
        return make_error(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
    auto peer = peer_executable_path(*pid);
    if (!peer) return peer.error();
    return check_executable_match(postfix, *pid, *peer, zel_common::config::app_name());
}

namespace {

// The executable check for a connected socket: the peer is held by a process descriptor while
// its path is read, so a PID recycled after the connect cannot pass for it.
zel_common::Status check_connected_peer(int socket_fd, std::string_view postfix,
                                        std::optional<std::uint32_t> pid) {
    if (!pid)
        return make_error(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
    auto held = os::peer_process(socket_fd, *pid);
    if (!held)
        return make_error(fmt::format("Failed to query peer process path from pid {}", *pid));
    return check_held_peer_executable(postfix, *held, zel_common::config::app_name());
}

}  // namespace

bool authorize_ipc_peer(int socket_fd, std::string_view postfix) {
    const os::PeerCredentials creds = os::peer_credentials(socket_fd);
    const std::optional<std::uint32_t> console = os::file_owner(os::system_path("/dev/console"));

    const bool peer_is_root = creds.uid && *creds.uid == 0;
    const std::uint32_t expected = (peer_is_root || !console) ? 0 : *console;
    if (!creds.uid || *creds.uid != expected) {
        if (auto t = USER_CHECK_REJECTIONS.tick(); t.report) {
            ZLOG_WARN(kTarget,
                      "Rejected unauthorized connection on protected service-scoped IPC channel: "
                      "postfix={}, peer_uid={}, active_uid={}{}",
                      postfix, optional_text(creds.uid), optional_text(console),
                      zel_common::ThrottledCounter::suffix(t.count));
        }
        return false;
    }
    if (auto st = check_connected_peer(socket_fd, postfix, creds.pid); !st) {
        if (auto t = EXECUTABLE_CHECK_REJECTIONS.tick(); t.report) {
            ZLOG_WARN(kTarget,
                      "Rejected unauthorized connection on protected service-scoped IPC channel "
                      "due to executable mismatch: postfix={}, peer_pid={}, err={}{}",
                      postfix, optional_text(creds.pid), st.error().message(),
                      zel_common::ThrottledCounter::suffix(t.count));
        }
        return false;
    }
    return true;
}

}  // namespace lumavane::ipc::ipc_auth
