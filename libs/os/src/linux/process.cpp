/*
 * Identifies processes: the peer of a local socket, a given PID, or everything listed in /proc. A
 * PID can be reused once its process ends, so peer_process returns a handle that pairs the PID
 * with a process descriptor. process_executable_path reads /proc by number and then uses that
 * descriptor to confirm the answer. The functions that take a bare PID have no such check and
 * describe whatever process holds the number at that moment.
 */
#include "os/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef SO_PEERPIDFD
// Lets the code build with headers that lack the option; a kernel without it refuses at run time,
// and peer_process then falls back.
#define SO_PEERPIDFD 77
#endif

namespace os {
namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    // Set by hand so that callers can use last_error() as they do after a failed system call.
    errno = ENOSYS;
    return -1;
#endif
}

SysResult<std::string> read_link(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return last_error();
    if (n == 0) return SysError{ENOENT};
    // readlink adds no terminator, so the string is built from the returned length.
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string base_name(const std::string& path) {
    // "/usr/bin/cat" gives "cat", and a path without a slash comes back whole.
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The socket's own process descriptor of its peer; none with errno ENOPROTOOPT or EINVAL where
// the kernel offers none.
UniqueFd peer_pidfd(int socket_fd) {
    int raw = -1;
    socklen_t len = sizeof raw;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &raw, &len) == 0 && raw >= 0)
        return UniqueFd(raw);
    return UniqueFd();
}

// Just these two errors permit the fallback to the recorded PID. Any other is returned by
// peer_process, since the kernel knows the option and the PID alone would prove less.
bool offers_no_pidfd(int error) {
    return error == ENOPROTOOPT || error == EINVAL;
}

// Older kernels: the process opened by the PID recorded at connect time.
SysResult<ProcessHandle> open_recorded_peer(std::uint32_t pid) {
    UniqueFd fd(open_pidfd(static_cast<pid_t>(pid)));
    if (!fd) return last_error();
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    return ProcessHandle(std::move(fd), pid);
}

}  // namespace

PeerCredentials peer_credentials(int socket_fd) {
    PeerCredentials out;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
        out.uid = static_cast<std::uint32_t>(cred.uid);
        // The kernel reports 0 for a peer that has no number in this PID namespace; pid then stays
        // unset.
        if (cred.pid > 0) out.pid = static_cast<std::uint32_t>(cred.pid);
    }
    return out;
}

bool ProcessHandle::alive() const {
    if (!fd_) return false;
    // A process descriptor becomes readable when its process exits.
    pollfd p{fd_.get(), POLLIN, 0};
    // With a timeout of 0 the call only looks: 0 means nothing to read, so the process still runs,
    // and 1 means it has exited. An error counts as not alive.
    int rc = ::poll(&p, 1, 0);
    if (rc < 0) return false;
    return rc == 0;
}

SysResult<ProcessHandle> peer_process(int socket_fd, std::uint32_t recorded_pid) {
    if (UniqueFd fd = peer_pidfd(socket_fd)) return ProcessHandle(std::move(fd), recorded_pid);
    // errno still comes from the getsockopt call in peer_pidfd, so nothing that may change it can
    // go between the two.
    if (!offers_no_pidfd(errno)) return last_error();
    return open_recorded_peer(recorded_pid);
}

SysResult<std::string> process_executable_path(std::uint32_t pid) {
    return read_link("/proc/" + std::to_string(pid) + "/exe");
}

SysResult<std::string> process_executable_path(const ProcessHandle& process) {
    if (!process.valid()) return SysError{EBADF};
    // Kept without a look at its own error: if the process has ended, ESRCH below takes precedence
    // over whatever the read returned.
    auto path = process_executable_path(process.pid());
    // Only a process still held alive after the read proves the PID was not reused meanwhile.
    if (!process.alive()) return SysError{ESRCH};
    return path;
}

SysResult<std::string> current_executable_path() {
    return read_link("/proc/self/exe");
}

std::optional<std::uint32_t> file_owner(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so this is the owner of the target and not of the link.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
}

std::optional<std::string> process_name(std::uint32_t pid) {
    // The link is preferred because comm holds at most 15 characters. It cannot be read for kernel
    // threads or, without privileges, for other users' processes, and comm serves for those.
    if (auto exe = process_executable_path(pid)) {
        std::string name = base_name(*exe);
        // A replaced executable shows as "<path> (deleted)".
        static const std::string deleted = " (deleted)";
        // The name must be longer than the suffix, so cutting never leaves it empty: "foo
        // (deleted)" becomes "foo".
        if (name.size() > deleted.size() &&
            name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
            name.resize(name.size() - deleted.size());
        return name;
    }
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name)) return std::nullopt;
    return name;
}

std::vector<ProcessInfo> process_table() {
    std::vector<ProcessInfo> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        // Only fully numeric entries are processes; "self" or "meminfo" stops the parse at once
        // and is skipped.
        if (end == entry->d_name || *end != '\0' || pid == 0) continue;
        ProcessInfo info;
        info.pid = static_cast<std::uint32_t>(pid);
        std::string base = std::string("/proc/") + entry->d_name;
        if (auto exe = read_link(base + "/exe")) info.exe = *exe;
        {
            // The arguments are separated by zero bytes, so those serve as the line ends. Kernel
            // threads have an empty file and get no arguments.
            std::ifstream cmd(base + "/cmdline", std::ios::binary);
            std::string arg;
            while (std::getline(cmd, arg, '\0')) info.args.push_back(arg);
        }
        {
            std::ifstream status(base + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("Uid:", 0) == 0) {
                    // The line lists the real, effective, saved and file system user in that
                    // order, and the first one is taken.
                    std::istringstream fields(line.substr(4));
                    unsigned long uid;
                    if (fields >> uid) info.uid = static_cast<std::uint32_t>(uid);
                    break;
                }
            }
        }
        if (auto name = process_name(info.pid)) info.name = *name;
        if (info.name.empty() && info.args.empty() && !info.uid) continue;  // gone meanwhile
        out.push_back(std::move(info));
    }
    ::closedir(dir);
    return out;
}

void set_current_thread_name(const std::string& name) {
    // Linux allows 16 bytes including the terminator and refuses a longer name outright, so it is
    // cut first.
    std::string cut = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string program_name() {
    return program_invocation_name;
}

}  // namespace os
