// Files carried inside the executable: the launchd plist templates, the AppleScripts of the
// graphical application's install flows, and the root update script.
#pragma once

#include <optional>
#include <string_view>

namespace lumavane::platform::macos {

// The bytes of "daemon.plist", "agent.plist", "install.scpt", "uninstall.scpt" or
// "update.scpt"; `name` matches when, read as a relative path, it has the file name as its one
// component ("daemon.plist/" and "daemon.plist/." match, "./daemon.plist" does not).
std::optional<std::string_view> get_embedded_resource(std::string_view name);

// The root update script's template (placeholders "{{NAME}}").
std::string_view update_script_template();

}  // namespace lumavane::platform::macos
