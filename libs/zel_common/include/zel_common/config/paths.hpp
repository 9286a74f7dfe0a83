// The two process-wide texts from which every configuration, log and socket path is built,
// and the home-directory rule. The path builders themselves are static members of `Config`
// (records.hpp): they only compute paths, afresh on every call, and never touch the disk.
//
//   Config::file_path(suffix)   <home>/Library/Preferences/<org>.<app>/<app><suffix>.toml
//   Config::in_config_dir(name) the configuration directory with `name` joined onto it
//   Config::log_dir()           <home>/Library/Logs/<app>
//   Config::ipc_socket_dir(uid, postfix)
//                               /tmp/<app>-service for "_service" and "_uinput_*", else
//                               /tmp/<app>-<uid>
//   Config::ipc_socket_path(postfix)
//                               ipc_socket_dir(effective uid, postfix)/ipc<postfix>
//
// With no home directory the configuration paths and the log directory are empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zel_common/config/process_store.hpp"

namespace zel_common::config {

inline constexpr std::string_view kInitialAppName = "Lumavane";
inline constexpr std::string_view kOrganisation = "com.quillet";

std::string initial_app_name();
std::string initial_organisation();

inline constinit ProcessStore<std::string> APPLICATION_NAME{&initial_app_name};
inline constinit ProcessStore<std::string> ORGANISATION{&initial_organisation};

// The application name in force.
std::string app_name();
// Replaces the application name; called once at start by the customisation loader, before any
// other thread exists (and by tests).
void set_app_name(std::string name);

// `HOME` when set and non-empty, else the password-database home of the real user ID when
// non-empty, else none.
std::optional<std::string> home_dir();

// Joins `name` onto `dir`: a name beginning with "/" replaces the directory; otherwise "/" is
// inserted unless `dir` is empty or already ends in "/".
std::string join_path(std::string_view dir, std::string_view name);

// "<org>.<app>" with each space replaced by "-", empty parts dropped.
std::string bundle_dir_name();

// The configuration directory; empty with no home directory.
std::string config_dir();

// The parent directory of `path`, or none for the empty path and for "/".
std::optional<std::string> parent_path(std::string_view path);

}  // namespace zel_common::config
