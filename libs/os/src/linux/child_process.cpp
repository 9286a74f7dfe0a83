/*
 * Starts a child process, keeps its PID and remembers its exit status once that is known.
 * Spawning, polling and waiting go through the shared spawn core, while the status stored here
 * decides whether the kernel is asked again. The process's own arguments are read from procfs.
 */
#include "os/child_process.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "linux/spawn_core.hpp"

namespace os {

SysResult<Child> Child::spawn(const std::string& path, const std::vector<std::string>& args) {
    // Only the standard descriptors go to the child: sockets and files this process opened
    // without close-on-exec stay here.
    detail::SpawnRequest request{.path = path, .args = args};
    request.only_standard_descriptors = true;
    auto pid = detail::spawn_process(request);
    if (!pid) return pid.error();
    return Child(*pid);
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

SysResult<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    auto polled = detail::poll_exit(pid_);
    // An outer success with an empty inner value means the child still runs, so only a real status
    // is stored. Later calls then answer from it without asking about a PID that may be gone.
    if (polled && *polled) status_ = *polled;
    return polled;
}

SysResult<ExitStatus> Child::wait() {
    if (status_) return *status_;
    auto waited = detail::wait_for_exit(pid_);
    if (waited) status_ = *waited;
    return waited;
}

// With a stored status no signal is sent, since the kernel may have given the PID to another
// process.
SysStatus Child::kill() {
    if (status_) return SysError{EINVAL};
    if (::kill(pid_, SIGKILL) != 0) return last_error();
    return {};
}

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each argument ends in a NUL, and empty ones are kept: "prog\0-a\0\0" splits into "prog",
    // "-a" and "", and the program name is dropped below.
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
