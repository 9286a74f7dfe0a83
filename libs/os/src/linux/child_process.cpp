#include "os/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace os {
namespace {

ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    return s;
}

}  // namespace

std::string ExitStatus::to_string() const {
    if (code) return "exit status: " + std::to_string(*code);
    if (signal) {
        const char* name = sigabbrev_np(*signal);
        return "signal: " + std::to_string(*signal) +
               (name ? std::string(" (SIG") + name + ")" : std::string());
    }
    return "unknown status";
}

std::optional<Child> Child::spawn(const std::string& path, const std::vector<std::string>& args,
                                  std::string& error) {
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // Only the standard descriptors go to the child: sockets and files this process opened
    // without close-on-exec stay here.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        error = std::strerror(rc);
        return std::nullopt;
    }
    return Child(pid);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(std::move(other.status_)) {
    other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    pid_ = other.pid_;
    status_ = std::move(other.status_);
    other.pid_ = -1;
    return *this;
}

Child::~Child() = default;

bool Child::try_wait(std::optional<ExitStatus>& status, std::string& error) {
    if (status_) {
        status = status_;
        return true;
    }
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (r == 0) {
        status.reset();
        return true;
    }
    status_ = decode(raw);
    status = status_;
    return true;
}

bool Child::wait(ExitStatus& status, std::string& error) {
    if (status_) {
        status = *status_;
        return true;
    }
    int raw = 0;
    pid_t r;
    do r = ::waitpid(pid_, &raw, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        error = std::strerror(errno);
        return false;
    }
    status_ = decode(raw);
    status = *status_;
    return true;
}

bool Child::kill(std::string& error) {
    // A reaped pid may already name another process.
    if (status_) {
        error = "invalid argument: can't kill an exited process";
        return false;
    }
    if (::kill(pid_, SIGKILL) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!out.empty()) out.erase(out.begin());
    return out;
}

}  // namespace os
