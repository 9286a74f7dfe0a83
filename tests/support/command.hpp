// Running a command-line program from a test: its standard output and exit status, and a private
// scratch directory for its input files.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace lumavane::test {

struct CommandOutcome {
    std::string out;
    int status = -1;  // the exit status; -1 when the command did not start or did not exit
};

// Runs `command` through the shell and collects its standard output.
inline CommandOutcome run_command(const std::string& command) {
    CommandOutcome r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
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
