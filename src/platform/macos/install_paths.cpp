/*
 * Derives the installed locations and launchd labels from an application name, and tests names and
 * paths against lists of allowed characters. Each plist path is built from the matching label, so
 * the file name and the job label change together.
 */
#include "platform/macos/install_paths.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "os/system_paths.hpp"

namespace lumavane::platform::macos {

// A slash is refused, so an accepted name cannot add a directory level to the paths built from it.
bool safe_app_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
    });
}

bool safe_path(std::string_view path) {
    // An empty path passes, unlike an empty name above.
    return std::all_of(path.begin(), path.end(), [](char c) {
        // The cast is needed because isalnum is undefined for negative values, which bytes above
        // 0x7F become where char is signed.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' ||
               c == '-' || c == '+';
    });
}

std::string app_path(std::string_view app) {
    return os::system_path(fmt::format("/Applications/{}.app", app));
}

std::string daemon_label(std::string_view app) {
    return fmt::format("com.quillet.{}_service", app);
}

std::string agent_label(std::string_view app) {
    return fmt::format("com.quillet.{}_server", app);
}

std::string daemon_plist_path(std::string_view app) {
    return os::system_path(fmt::format("/Library/LaunchDaemons/{}.plist", daemon_label(app)));
}

std::string agent_plist_path(std::string_view app) {
    return os::system_path(fmt::format("/Library/LaunchAgents/{}.plist", agent_label(app)));
}

}  // namespace lumavane::platform::macos
