// Running a command-line tool as a child process and collecting what it prints.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "os/error.hpp"
#include "os/exit_status.hpp"

namespace os {

struct CommandResult {
    ExitStatus status;
    std::string out;  // standard output
    std::string err;  // standard error
    bool timed_out = false;
};

struct CommandOptions {
    // Replaces the child's environment when set ("NAME=value" entries).
    std::optional<std::vector<std::string>> env;
    std::string stdin_data;
    // The child is killed (SIGKILL) when it runs longer; none waits for ever.
    std::optional<std::chrono::milliseconds> timeout;
    std::string cwd;
};

// Runs `path` (absolute; no search path) with `args` (argv[1..]) to its end. Fails when the
// child cannot be started or waited for.
SysResult<CommandResult> run_command(const std::string& path, const std::vector<std::string>& args,
                                     const CommandOptions& options = {});

}  // namespace os
