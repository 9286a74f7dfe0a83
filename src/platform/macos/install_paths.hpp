// Where the product is installed and what its launchd jobs are called, and the rule that keeps
// these names safe in the root update script, which uses several of them unquoted.
#pragma once

#include <string>
#include <string_view>

namespace lumavane::platform::macos {

// Non-empty, and only ASCII letters, digits, "-", "." and "_": safe in paths and the script.
bool safe_app_name(std::string_view name);

// Only ASCII letters, digits, "/", ".", "_", "-" and "+": safe unquoted in the script.
bool safe_path(std::string_view path);

// The installer's work directories, "/tmp/.lumavaneupdate-root-" and six characters of mktemp's,
// and the update script's path within each: the recovery of an interrupted update knows a
// running script by both.
inline constexpr std::string_view kWorkDirPrefix = "/tmp/.lumavaneupdate-root-";
inline constexpr std::string_view kUpdateScriptSuffix = "/lumavane_update.sh";

// "/Applications/<app>.app", through the system-location mapping.
std::string app_path(std::string_view app);

// The labels of the launchd jobs: "com.quillet.<app>_service" (the root daemon) and
// "com.quillet.<app>_server" (the agent in each user's session).
std::string daemon_label(std::string_view app);
std::string agent_label(std::string_view app);

// "/Library/LaunchDaemons/<daemon label>.plist" and "/Library/LaunchAgents/<agent label>.plist",
// through the system-location mapping.
std::string daemon_plist_path(std::string_view app);
std::string agent_plist_path(std::string_view app);

}  // namespace lumavane::platform::macos
