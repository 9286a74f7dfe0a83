/*
 * Starts background children with their standard descriptors on the null device, reporting only
 * whether the start worked, and builds the environment that hands this process's system root to a
 * child.
 */
#include "os/spawn.hpp"

#include <cstring>

#include "linux/spawn_core.hpp"
#include "os/system_paths.hpp"

extern char** environ;

namespace os {

SysStatus spawn_detached(const std::string& path, const std::vector<std::string>& args,
                         const std::optional<std::vector<std::string>>& env) {
    detail::SpawnRequest request{.path = path, .args = args, .env = env};
    request.stdio = {detail::kNullStdio, detail::kNullStdio, detail::kNullStdio};
    request.new_process_group = true;
    auto pid = detail::spawn_process(request);
    if (!pid) return pid.error();
    return {};
}

std::optional<std::vector<std::string>> environment_with_system_root() {
    std::string root = system_root();
    // Without a root there is nothing to pass on; nullopt as a request's environment means the
    // child inherits this one unchanged.
    if (root.empty()) return std::nullopt;
    std::vector<std::string> out;
    // The 21 characters compared include the '=', so a variable whose longer name shares the
    // prefix is kept. The old entry is left out so that the child sees a single value.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "LUMAVANE_SYSTEM_ROOT=", 21) != 0) out.emplace_back(*e);
    out.push_back("LUMAVANE_SYSTEM_ROOT=" + root);
    return out;
}

}  // namespace os
