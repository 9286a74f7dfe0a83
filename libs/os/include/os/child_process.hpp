// A child process that runs beside its parent: started, checked without blocking, killed and
// waited for. (os/command.hpp runs a tool to its end and collects its output; os/spawn.hpp
// starts one and forgets it.)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "os/error.hpp"
#include "os/exit_status.hpp"

namespace os {

class Child {
  public:
    // Starts `path` with `args` (argv[1..]); standard descriptors, environment and working
    // directory are inherited, no other descriptor is.
    static SysResult<Child> spawn(const std::string& path, const std::vector<std::string>& args);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();  // neither kills nor waits: a dropped handle leaves the child running

    int pid() const { return pid_; }
    // How the child ended, or none while it runs; the check itself can fail.
    SysResult<std::optional<ExitStatus>> try_wait();
    SysResult<ExitStatus> wait();
    // SIGKILL. A child already reaped is refused (EINVAL): its PID may name another process.
    SysStatus kill();

  private:
    explicit Child(int pid) : pid_(pid) {}
    int pid_ = -1;
    std::optional<ExitStatus> status_;
};

// The process's command-line arguments after the program name.
std::vector<std::string> process_arguments();

}  // namespace os
