// Running a command-line program from a test: its standard output and exit status.
#pragma once

#include <string>

#include "os/command.hpp"

namespace lumavane::test {

struct ShellRun {
    std::string out;
    int status = -1;  // the exit status; -1 when the command did not start or did not exit
};

// Runs `command` through the shell and collects its standard output.
inline ShellRun run_shell(const std::string& command) {
    auto ran = os::run_command("/bin/sh", {"-c", command});
    if (!ran) return {};
    return {std::move(ran->out), ran->status.code.value_or(-1)};
}

}  // namespace lumavane::test
