// How a child process ended: the one exit-status type of the platform layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace os {

struct ExitStatus {
    std::optional<int> code;    // the exit code, when it exited
    std::optional<int> signal;  // the signal that ended it

    // From the status word waitpid() fills in.
    static ExitStatus from_wait_status(int raw);

    bool success() const { return code == 0; }
    // The status word again, as "ExitStatus(unix_wait_status(N))" shows it: the signal number,
    // or the exit code shifted into the second byte.
    int wait_status() const;
    // "exit status: 0", "signal: 9 (SIGKILL)".
    std::string to_string() const;

    bool operator==(const ExitStatus&) const = default;
};

// The signal's name without "SIG" ("KILL" for SIGKILL); none for a number the system does not
// name (the real-time signals among them).
std::optional<std::string_view> signal_name(int signal);

}  // namespace os
