/*
 * Converts between the raw status of wait() and an exit code or signal, and words the result for
 * people. At most one of the two is set by from_wait_status, and the other methods pick their form
 * by which one it is.
 */
#include "os/exit_status.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <utility>

namespace os {

// A raw 256 gives code 1 and a raw 9 gives signal 9. A stopped process matches neither test and
// leaves both empty.
ExitStatus ExitStatus::from_wait_status(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    return s;
}

int ExitStatus::wait_status() const {
    if (signal) return *signal;
    // Code 1 becomes 256. With neither field set, -1 is masked to 255 and gives 65280.
    return (code.value_or(-1) & 0xFF) << 8;
}

std::string ExitStatus::to_string() const {
    if (code) return "exit status: " + std::to_string(*code);
    if (signal) {
        std::string out = "signal: " + std::to_string(*signal);
        // Signal 9 reads "signal: 9 (SIGKILL)"; one missing from the table, such as a real-time
        // signal, shows its number alone.
        if (auto name = signal_name(*signal)) out += " (SIG" + std::string(*name) + ")";
        return out;
    }
    return "unknown status";
}

std::optional<std::string_view> signal_name(int signal) {
    // By macro rather than number: the numbers differ between systems, the names do not.
    // Linux gives SIGIO and SIGPOLL one number and calls it POLL.
    static constexpr std::array<std::pair<int, std::string_view>, 31> kNames{{
        {SIGHUP, "HUP"},   {SIGINT, "INT"},       {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
        {SIGTRAP, "TRAP"}, {SIGABRT, "ABRT"},     {SIGBUS, "BUS"},   {SIGFPE, "FPE"},
        {SIGKILL, "KILL"}, {SIGUSR1, "USR1"},     {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"},
        {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"},     {SIGTERM, "TERM"}, {SIGSTKFLT, "STKFLT"},
        {SIGCHLD, "CHLD"}, {SIGCONT, "CONT"},     {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"},
        {SIGTTIN, "TTIN"}, {SIGTTOU, "TTOU"},     {SIGURG, "URG"},   {SIGXCPU, "XCPU"},
        {SIGXFSZ, "XFSZ"}, {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGWINCH, "WINCH"},
        {SIGPOLL, "POLL"}, {SIGPWR, "PWR"},       {SIGSYS, "SYS"},
    }};
    for (const auto& [number, name] : kNames)
        if (number == signal) return name;
    return std::nullopt;
}

}  // namespace os
