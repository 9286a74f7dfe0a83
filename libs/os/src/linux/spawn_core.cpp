/*
 * Turns a spawn request into one posix_spawn call and collects the child's end through waitpid,
 * blocking or polling. Descriptor and directory changes are queued as file actions, signal and
 * group settings as attributes, and the child applies both before the program runs. Once either
 * wait function has returned an exit status the child is reaped, so its pid must not be waited for
 * again.
 */
#include "linux/spawn_core.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace os::detail {
namespace {

// posix_spawn's two option objects, destroyed on every path.
struct SpawnOptions {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnOptions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnOptions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnOptions(const SpawnOptions&) = delete;
    SpawnOptions& operator=(const SpawnOptions&) = delete;
};

// argv and envp hold pointers into the strings, which must outlive the call.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void set_stdio(SpawnOptions& o, const SpawnRequest& r) {
    for (int fd = 0; fd <= 2; ++fd) {
        int source = r.stdio[static_cast<std::size_t>(fd)];
        // Descriptor 0 is opened for reading, 1 and 2 for writing. kInheritStdio (-1) matches
        // neither branch, so nothing is queued and the child keeps this process's descriptor.
        if (source == kNullStdio)
            posix_spawn_file_actions_addopen(&o.actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (source >= 0)
            posix_spawn_file_actions_adddup2(&o.actions, source, fd);
    }
    // File actions run in the order they were added: closing from 3 upwards must come after the
    // dup2 actions, whose sources may lie in that range.
    if (r.only_standard_descriptors) posix_spawn_file_actions_addclosefrom_np(&o.actions, 3);
    if (!r.cwd.empty()) posix_spawn_file_actions_addchdir_np(&o.actions, r.cwd.c_str());
}

void set_attributes(SpawnOptions& o, const SpawnRequest& r) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&o.attr, &defaults);
    // An attribute counts only when its flag is set, so each setting above or below needs its
    // matching bit here.
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (r.new_process_group) {
        // Group 0 means the child's own pid becomes its group id.
        posix_spawnattr_setpgroup(&o.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&o.attr, flags);
}

}  // namespace

SysResult<pid_t> spawn_process(const SpawnRequest& request) {
    SpawnOptions options;
    set_stdio(options, request);
    set_attributes(options, request);
    std::vector<std::string> argv_strings{request.path};
    argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
    auto argv = c_strings(argv_strings);
    // An environment that is set but empty gives the child no variables at all; only an unset one
    // falls back to environ in the call below.
    std::vector<std::string> env_strings = request.env.value_or(std::vector<std::string>{});
    auto envp = c_strings(env_strings);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, request.path.c_str(), &options.actions, &options.attr, argv.data(),
                           request.env ? envp.data() : environ);
    // posix_spawn returns the error number instead of setting errno, so rc is used directly.
    if (rc != 0) return SysError{rc};
    return pid;
}

SysResult<ExitStatus> wait_for_exit(pid_t pid) {
    int raw = 0;
    pid_t r;
    do r = ::waitpid(pid, &raw, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) return last_error();
    return ExitStatus::from_wait_status(raw);
}

SysResult<std::optional<ExitStatus>> poll_exit(pid_t pid) {
    int raw = 0;
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r < 0) return last_error();
    // With WNOHANG, waitpid gives 0 while the child is still running.
    if (r == 0) return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(ExitStatus::from_wait_status(raw));
}

}  // namespace os::detail
