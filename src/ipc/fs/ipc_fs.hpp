// File-system hardening of IPC endpoints: the parent directory, stale entries and the pid file,
// all handled through descriptors that never follow a symbolic link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zel_common/result.hpp"

namespace lumavane::ipc::ipc_fs {

// Exactly "_service", or beginning with "_uinput_".
bool is_protected_ipc_postfix(std::string_view postfix);

// The directory part of a socket path; none for a path without one.
std::optional<std::string> parent_of(const std::string& path);

// Creates or opens the socket's parent directory without following a link, gives it to root
// where needed, checks its owner and sets its mode. Returns whether it was re-secured (owner or
// mode changed), having checked that its path still names it then.
zel_common::Result<bool> secure_ipc_parent_dir(const std::string& postfix,
                                               const std::string& socket_path);

// Removes `entry` (a plain name) of the directory open at `dir_fd`, a directory only when empty.
zel_common::Status scrub_ipc_parent_entry(int dir_fd, const std::string& parent,
                                          std::string_view entry);

// Removes a socket left by an earlier run. Errors are for the caller to log.
zel_common::Status remove_stale_ipc_socket(const std::string& socket_path);

// After a re-secure, when others could write in the parent: removes everything in it, folders
// with their content, without following a link.
zel_common::Status scrub_resecured_parent(const std::string& postfix,
                                          const std::string& socket_path);

// The pid recorded in a pid file, none when there is no usable one.
std::optional<std::uint64_t> read_ipc_pid_file(const std::string& pid_path);

// remove_stale_ipc_socket, a failure logged and passed over.
void clear_stale_ipc_socket(const std::string& postfix, const std::string& socket_path);

// write_ipc_pid_file, a failure logged and passed over.
void record_ipc_pid_file(const std::string& postfix, const std::string& pid_path);

// Records this process's pid in `pid_path` (0600, no line end).
zel_common::Status write_ipc_pid_file(const std::string& pid_path);

}  // namespace lumavane::ipc::ipc_fs
