// Running a command-line program from a test: its standard output and exit status, and a private
// scratch directory for its input files.
#pragma once

#include <stdlib.h>

#include <filesystem>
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

// A fresh directory under /tmp, removed with the object; empty path when it could not be made.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace lumavane::test
