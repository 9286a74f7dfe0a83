// A child process that runs beside its parent: started, checked without blocking, killed and
// waited for. (os/command.hpp runs a tool to its end and collects its output; os/spawn.hpp
// starts one and forgets it.)
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace os {

struct ExitStatus {
    std::optional<int> code;        // exit code, when it exited
    std::optional<int> signal;      // the signal that ended it
    std::string to_string() const;  // "exit status: 0" / "signal: 9 (SIGKILL)"
};

// Every fallible call fills `error` with the system's description and returns false or none.
class Child {
  public:
    // Starts `path` with `args` (argv[1..]); standard descriptors, environment and working
    // directory are inherited, no other descriptor is.
    static std::optional<Child> spawn(const std::string& path, const std::vector<std::string>& args,
                                      std::string& error);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();  // neither kills nor waits: a dropped handle leaves the child running

    int pid() const { return pid_; }
    // false with `error` set when the check failed; otherwise `status` is set once it ended.
    bool try_wait(std::optional<ExitStatus>& status, std::string& error);
    bool wait(ExitStatus& status, std::string& error);
    bool kill(std::string& error);  // SIGKILL

  private:
    explicit Child(int pid) : pid_(pid) {}
    int pid_ = -1;
    std::optional<ExitStatus> status_;
};

// The process's command-line arguments after the program name.
std::vector<std::string> process_arguments();

}  // namespace os
