/*
 * Places macOS paths under an optional root directory held in a process-wide store. The root comes
 * from the environment or from a later call that replaces it, and both ways strip trailing slashes
 * before storing. An empty root leaves paths as given.
 */
#include "os/system_paths.hpp"

#include <cstdlib>

#include "base/process_store.hpp"

namespace os {
namespace {

void drop_trailing_slashes(std::string& path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
}

std::string root_from_environment() {
    std::string root;
    if (const char* env = std::getenv("LUMAVANE_SYSTEM_ROOT"); env && *env) root = env;
    drop_trailing_slashes(root);
    return root;
}

constinit base::ProcessStore<std::string> g_root(&root_from_environment);

}  // namespace

std::string system_path(std::string_view mac_path) {
    return g_root.read([&](const std::string& root) {
        if (root.empty()) return std::string(mac_path);
        std::string out = root;
        // Adds a separator only when the path lacks one: under root /tmp/r, both "/etc/x" and
        // "etc/x" give /tmp/r/etc/x.
        if (mac_path.empty() || mac_path.front() != '/') out += '/';
        out += mac_path;
        return out;
    });
}

std::string system_root() {
    return g_root.copy();
}

void set_system_root(std::string value) {
    drop_trailing_slashes(value);
    g_root.write([&](std::string& root) { root = std::move(value); });
}

}  // namespace os
