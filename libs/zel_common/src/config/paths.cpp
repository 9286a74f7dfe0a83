/*
 * Builds the paths for configuration files, logs and IPC sockets from the home directory, the
 * organisation and the application name. The configuration paths start from config_dir, and an
 * empty string from it is passed on as "no path" instead of turning into a relative one. Socket
 * paths do not depend on the home directory: they lie under /tmp and are told apart by user id or
 * by a protected postfix. The application name is read anew on each call, so set_app_name should
 * run before paths are handed out.
 */
#include "zel_common/config/paths.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "os/identity.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/utf8.hpp"

namespace zel_common::config {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty search text is found at every position, so the loop would never end.
    if (from.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Continues behind the inserted text, so a replacement that contains the search text is
        // not replaced again.
        pos += to.size();
    }
    return text;
}

bool is_protected_postfix(std::string_view postfix) {
    return postfix == "_service" || postfix.starts_with("_uinput_");
}

}  // namespace

std::string initial_app_name() {
    return std::string(kInitialAppName);
}
std::string initial_organisation() {
    return std::string(kOrganisation);
}

std::string app_name() {
    return APPLICATION_NAME.copy();
}

void set_app_name(std::string name) {
    APPLICATION_NAME.write([&](std::string& v) { v = std::move(name); });
}

// An empty HOME is treated like an unset one. The fallback is the user database entry of the real
// user id; nullopt means neither gave a directory.
std::optional<std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    if (auto entry = os::user_by_uid(::getuid()); entry && !entry->home.empty()) return entry->home;
    return std::nullopt;
}

// An absolute name replaces the directory. An empty name leaves a trailing slash: "/a" and "" give
// "/a/".
std::string join_path(std::string_view dir, std::string_view name) {
    if (name.starts_with('/')) return std::string(name);
    std::string out(dir);
    if (!out.empty() && !out.ends_with('/')) out += '/';
    out += name;
    return out;
}

// Spaces become hyphens, and the dot appears only between two non-empty parts: "My Org" and "App"
// give "My-Org.App".
std::string bundle_dir_name() {
    std::string org = replace_all(ORGANISATION.copy(), " ", "-");
    std::string app = replace_all(app_name(), " ", "-");
    if (org.empty()) return app;
    if (app.empty()) return org;
    return org + "." + app;
}

std::string config_dir() {
    auto home = home_dir();
    if (!home) return {};
    std::string dir = join_path(join_path(*home, "Library/Application Support"), bundle_dir_name());
    // Turns ".../Library/Application Support/Org.App" into ".../Library/Preferences/Org.App". A
    // path that is not valid UTF-8 keeps the first form.
    if (is_valid_utf8(dir)) dir = replace_all(std::move(dir), "Application Support", "Preferences");
    return dir;
}

// Trailing slashes are ignored: "/a/b/" gives "/a" and "/a" gives "/". A bare "a" gives "", while
// "/" and "" have no parent and give nullopt.
std::optional<std::string> parent_path(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

std::string Config::in_config_dir(std::string_view name) {
    std::string dir = config_dir();
    if (dir.empty()) return {};
    return join_path(dir, name);
}

// The suffix goes between name and extension: for an application "App", the suffix "2" gives
// "App2.toml".
std::string Config::file_path(std::string_view suffix) {
    std::string dir = config_dir();
    if (dir.empty()) return {};
    std::string name = app_name();
    name += suffix;
    std::string path = join_path(dir, name);
    // A path that ends in "/" has no file name to give an extension to.
    if (name.empty()) return path;
    return path + ".toml";
}

std::string Config::log_dir() {
    if (auto home = home_dir()) return join_path(*home, "Library/Logs/" + app_name());
    std::string base = Config::in_config_dir("");
    auto parent = parent_path(base);
    if (!parent || parent->empty()) return {};
    return join_path(*parent, "log");
}

// Protected postfixes share one directory whatever the uid, so processes of different users arrive
// at the same path. For "App" and uid 501, "_service" gives "/tmp/App-service" and "" gives
// "/tmp/App-501".
std::string Config::ipc_socket_dir(std::uint32_t uid, std::string_view postfix) {
    if (is_protected_postfix(postfix)) return fmt::format("/tmp/{}-service", app_name());
    return fmt::format("/tmp/{}-{}", app_name(), uid);
}

// Uses the effective user id, unlike home_dir, which asks for the real one. Callers must expect ""
// when the application name makes the path invalid UTF-8.
std::string Config::ipc_socket_path(std::string_view postfix) {
    std::string path =
        join_path(ipc_socket_dir(::geteuid(), postfix), fmt::format("ipc{}", postfix));
    if (!is_valid_utf8(path)) return {};
    return path;
}

}  // namespace zel_common::config
