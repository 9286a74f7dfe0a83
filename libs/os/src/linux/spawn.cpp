#include "os/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>

#include "os/system_paths.hpp"

extern char** environ;

namespace os {

std::optional<std::string> spawn_detached(const std::string& path, const std::vector<std::string>& args,
                                          const std::optional<std::vector<std::string>>& env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    std::vector<char*> envp;
    if (env) {
        env_s = *env;
        for (auto& s : env_s) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::string(std::strerror(rc));
    return std::nullopt;
}

std::optional<std::vector<std::string>> environment_with_system_root() {
    std::string root = system_root();
    if (root.empty()) return std::nullopt;
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "LUMAVANE_SYSTEM_ROOT=", 21) != 0) out.emplace_back(*e);
    out.push_back("LUMAVANE_SYSTEM_ROOT=" + root);
    return out;
}

}  // namespace os
