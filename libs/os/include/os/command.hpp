// Running a command-line tool as a child process and collecting what it prints.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace os {

struct CommandResult {
    int exit_code = -1;  // the exit status, or -1 when the child was killed by a signal
    int signal = 0;      // the signal that ended the child, 0 when it exited
    std::string out;     // standard output
    std::string err;     // standard error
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

// Runs `path` (absolute; no search path) with `args` (argv[1..]). Fails with an error text when
// the child cannot be started.
struct CommandOutcome {
    std::optional<CommandResult> result;
    std::string error;  // set when result is empty
};
CommandOutcome run_command(const std::string& path, const std::vector<std::string>& args,
                           const CommandOptions& options = {});

}  // namespace os
