// The one place the platform layer starts a child process and collects how it ended; the
// command runner, the detached start and the child handle are built on it.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "os/error.hpp"
#include "os/exit_status.hpp"

namespace os::detail {

// What the child gets as one of its standard descriptors.
inline constexpr int kInheritStdio = -1;  // this process's own
inline constexpr int kNullStdio = -2;     // the null device
// Any other value: that descriptor of this process.

struct SpawnRequest {
    std::string path;                             // absolute; no search path
    std::vector<std::string> args;                // argv[1..]
    std::optional<std::vector<std::string>> env;  // replaces the environment when set
    std::string cwd;                              // the working directory, when not empty
    std::array<int, 3> stdio{kInheritStdio, kInheritStdio, kInheritStdio};
    bool new_process_group = false;  // leads a process group of its own
    // Closes every descriptor above the standard three in the child, close-on-exec or not.
    bool only_standard_descriptors = false;
};

// Starts the child with SIGPIPE back at its default (the service ignores it).
SysResult<pid_t> spawn_process(const SpawnRequest& request);

// Waits until `pid` ends, resuming after signals.
SysResult<ExitStatus> wait_for_exit(pid_t pid);

// How `pid` ended, or none while it still runs.
SysResult<std::optional<ExitStatus>> poll_exit(pid_t pid);

}  // namespace os::detail
