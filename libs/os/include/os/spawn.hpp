// Starting a child process that outlives its parent's interest in it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "os/error.hpp"

namespace os {

// Starts `path` (absolute) with `args`, its standard streams on the null device, as the leader
// of a new process group, and does not wait for it. `env` replaces the environment when set.
SysStatus spawn_detached(const std::string& path, const std::vector<std::string>& args,
                         const std::optional<std::vector<std::string>>& env = std::nullopt);

// The environment a child should get so that it sees this process's system root: nothing
// (inherit) when no root is set, else the environment with LUMAVANE_SYSTEM_ROOT set to it.
std::optional<std::vector<std::string>> environment_with_system_root();

}  // namespace os
