// A stand-in for the product's executables inside an application bundle
// "<App>.app/Contents/MacOS/<name>":
//   service --write-plists   the real plist writer (fails when Contents/Resources/fail-write-plists
//                            exists, hangs when .../hang-write-plists exists)
//   service                  a daemon that listens on /tmp/<App>-service/ipc_service
//   <App> --server           an agent that listens on /tmp/<App>-<uid>/ipc and answers the
//                            active-session question (busy when Contents/Resources/busy exists)
//   <App>                    a graphical client that waits to be stopped
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "service_main.hpp"
#include "update_helpers/agent_answer.hpp"

namespace fs = std::filesystem;

namespace {

int g_stop_pipe[2] = {-1, -1};

void on_term(int) {
    char c = 1;
    (void)!::write(g_stop_pipe[1], &c, 1);
}

int serve(const std::string& dir, mode_t dir_mode, const std::string& socket_name, bool agent,
          bool busy) {
    ::mkdir(dir.c_str(), dir_mode);
    ::chmod(dir.c_str(), dir_mode);
    std::string path = dir + "/" + socket_name;
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
        std::perror("listen");
        return 1;
    }
    ::chmod(path.c_str(), 0600);
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        if (fds[0].revents) {
            int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            if (agent) lumavane_test::answer_active_session_question(conn, !busy);
            ::close(conn);
        }
    }
    ::unlink(path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = on_term;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);

    fs::path exe = fs::read_symlink("/proc/self/exe");
    std::string name = exe.filename();
    fs::path contents = exe.parent_path().parent_path();
    std::string app = contents.parent_path().stem();
    fs::path resources = contents / "Resources";
    if (name == "service") {
        if (argc > 1 && std::strcmp(argv[1], "--write-plists") == 0) {
            if (fs::exists(resources / "hang-write-plists"))
                while (true) pause();  // ignores TERM, only KILL ends it
            if (fs::exists(resources / "fail-write-plists")) {
                std::fprintf(stderr, "Failed to write plists: refused by this bundle\n");
                return 1;
            }
            return lumavane::service_main(argc, argv);
        }
        return serve("/tmp/" + app + "-service", 0711, "ipc_service", false, false);
    }
    if (argc > 1 && std::strcmp(argv[1], "--server") == 0)
        return serve("/tmp/" + app + "-" + std::to_string(::geteuid()), 0700, "ipc", true,
                     fs::exists(resources / "busy"));
    char c;
    while (::read(g_stop_pipe[0], &c, 1) < 0) {
    }
    return 0;
}
