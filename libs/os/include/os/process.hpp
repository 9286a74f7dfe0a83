// Processes: who is at the other end of a local socket, which executable a process runs, the
// owner of a file such as the console device, the process table and thread names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/error.hpp"
#include "os/fd.hpp"

namespace os {

// Peer credentials of a connected Unix-domain stream socket as the kernel recorded them when
// the connection was made. The PID is absent when it cannot be read or is not above 0.
struct PeerCredentials {
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> uid;
};
PeerCredentials peer_credentials(int socket_fd);

// A process held by a process descriptor, so that its PID cannot be reused by another process
// while the handle lives and the process runs.
class ProcessHandle {
  public:
    ProcessHandle() = default;
    ProcessHandle(UniqueFd pidfd, std::uint32_t pid) : fd_(std::move(pidfd)), pid_(pid) {}

    std::uint32_t pid() const { return pid_; }
    bool valid() const { return static_cast<bool>(fd_); }
    // Whether the process is still running (not yet exited).
    bool alive() const;

  private:
    UniqueFd fd_;
    std::uint32_t pid_ = 0;
};

// The process that made the connection on `socket_fd`, whose credentials named `recorded_pid`:
// taken from the socket itself where the kernel offers it (the descriptor of the process those
// credentials were recorded from, one record in the kernel fixed at connect time), otherwise
// opened by that PID.
SysResult<ProcessHandle> peer_process(int socket_fd, std::uint32_t recorded_pid);

// The executable path of a process, as the kernel reports it (not canonicalised).
SysResult<std::string> process_executable_path(std::uint32_t pid);

// The executable path of a held process, read while the handle proves the PID still names it:
// ESRCH when the process ended before the read was confirmed.
SysResult<std::string> process_executable_path(const ProcessHandle& process);

// The running executable's path.
SysResult<std::string> current_executable_path();

// The owner of the file at `path`, symbolic links followed.
std::optional<std::uint32_t> file_owner(const std::string& path);

// One entry of the process table.
struct ProcessInfo {
    std::uint32_t pid = 0;
    std::vector<std::string> args;
    std::string exe;                   // executable path, empty when unreadable
    std::string name;                  // executable file name (or the kernel's short name)
    std::optional<std::uint32_t> uid;  // real user ID, when readable
};
std::vector<ProcessInfo> process_table();

// The executable file name of process `pid`, none when it does not exist.
std::optional<std::string> process_name(std::uint32_t pid);

// Names the calling thread for the operating system (cut to what the system keeps).
void set_current_thread_name(const std::string& name);

// The name this program was started under (its argv[0], as given).
std::string program_name();

}  // namespace os
