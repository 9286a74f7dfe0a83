// Peer authentication of protected IPC endpoints: the peer must run as root or as the console
// user, and its executable must be the service's own (or, on "_service", a sibling of it named
// like the application or "service").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/process.hpp"
#include "zel_common/result.hpp"

namespace lumavane::ipc::ipc_auth {

// Decides whether the peer of an accepted connection may be served; logs every rejection.
bool authorize_ipc_peer(int socket_fd, std::string_view postfix);

// The canonical executable path of process `pid`.
zel_common::Result<std::string> peer_executable_path(std::uint32_t pid);

// Whether two paths name the same file: equal components, else equal device and inode.
bool is_same_executable(const std::string& a, const std::string& b);

// Checks the peer's canonical executable path against the running executable's.
zel_common::Status check_executable_match(std::string_view postfix, std::uint32_t pid,
                                          const std::string& peer_exe, std::string_view app_name);

// The executable check of a held process: its path is taken only while the handle proves the
// PID names it, and judged as `check_executable_match` judges it.
zel_common::Status check_held_peer_executable(std::string_view postfix,
                                              const os::ProcessHandle& peer,
                                              std::string_view app_name);

// The executable check by PID alone (a reused PID can pass; the server uses the held form).
zel_common::Status check_peer_executable(std::string_view postfix,
                                         std::optional<std::uint32_t> pid);

// "None" or "Some(n)".
std::string optional_text(std::optional<std::uint32_t> value);

// Whether `name` equals the application name or "service", ASCII case ignored.
bool is_sibling_name(std::string_view name, std::string_view app_name);

}  // namespace lumavane::ipc::ipc_auth
