// A small IPC peer for the integration tests. It is copied beside the service executable under
// the application's name, so that the service's peer check sees a product executable.
//
//   ipc_test_client <socket path> <action>...     actions from the command line
//   ipc_test_client <socket path> -               actions from standard input, one per line
//
// Actions: "setuid:<uid>" (before connecting), "send:<json>" (one frame), "raw:<hex>" (bytes
// as they are), "recv" (one frame: "R <payload>", or "EOF", or "ERR <text>"), "recv_all"
// (frames until the end of the stream), "reconnect", "close", "sleep:<ms>" (connecting first
// when not connected), "linger:<ms>" (sleeping as the process is, connected or not).
// With "--quiet-sends" nothing is printed for sends. Exit status 0, or 2 when connecting fails.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "zel_common/bytes_codec.hpp"

namespace {

int g_fd = -1;
std::string g_path;
zel_common::FrameCodec g_codec;
zel_common::ByteBuffer g_in;
bool g_eof = false;

bool connect_socket() {
    g_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, g_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(g_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::printf("CONNECT_ERR %s\n", std::strerror(errno));
        return false;
    }
    g_codec = {};
    g_in.clear();
    g_eof = false;
    return true;
}

bool write_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(g_fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// One frame within 60 s: 1 frame, 0 end of stream, -1 error.
int recv_frame(std::string& payload) {
    for (;;) {
        auto frame = g_eof ? g_codec.decode_eof(g_in) : g_codec.decode(g_in);
        if (!frame) {
            payload = frame.error().message;
            return -1;
        }
        if (*frame) {
            payload.assign(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size());
            return 1;
        }
        if (g_eof) return 0;
        pollfd p{g_fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) {
            payload = "timeout";
            return -1;
        }
        auto room = g_in.prepare(65536);
        ssize_t n = ::recv(g_fd, room.data(), room.size(), 0);
        if (n < 0) {
            g_in.commit(0);
            payload = std::strerror(errno);
            return -1;
        }
        g_in.commit(static_cast<std::size_t>(n));
        if (n == 0) g_eof = true;
    }
}

void report_recv() {
    std::string payload;
    int r = recv_frame(payload);
    if (r == 1) {
        std::printf("R %s\n", escape(payload).c_str());
    } else if (r == 0) {
        std::printf("EOF\n");
    } else {
        std::printf("ERR %s\n", payload.c_str());
    }
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

bool run(const std::string& action, bool quiet) {
    if (action.rfind("setuid:", 0) == 0) {
        uid_t uid = static_cast<uid_t>(std::stoul(action.substr(7)));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
            std::printf("SETUID_ERR %s\n", std::strerror(errno));
            return false;
        }
        return true;
    }
    if (action.rfind("linger:", 0) == 0) {
        ::usleep(static_cast<useconds_t>(std::stoul(action.substr(7)) * 1000));
        return true;
    }
    if (g_fd < 0 && action != "close" && !connect_socket()) std::exit(2);
    if (action.rfind("send:", 0) == 0) {
        zel_common::Bytes out;
        (void)g_codec.encode(std::string_view(action).substr(5), out);
        bool ok = write_all(out.data(), out.size());
        if (!quiet) std::printf(ok ? "SENT\n" : "SEND_ERR\n");
    } else if (action.rfind("raw:", 0) == 0) {
        auto bytes = from_hex(action.substr(4));
        bool ok = write_all(bytes.data(), bytes.size());
        if (!quiet) std::printf(ok ? "SENT\n" : "SEND_ERR\n");
    } else if (action == "recv") {
        report_recv();
    } else if (action == "recv_all") {
        std::string payload;
        int r;
        while ((r = recv_frame(payload)) == 1) std::printf("R %s\n", escape(payload).c_str());
        std::printf(r == 0 ? "EOF\n" : "ERR %s\n", payload.c_str());
    } else if (action == "reconnect") {
        ::close(g_fd);
        if (!connect_socket()) std::exit(2);
    } else if (action == "close") {
        if (g_fd >= 0) ::close(g_fd);
        g_fd = -1;
    } else if (action.rfind("sleep:", 0) == 0) {
        ::usleep(static_cast<useconds_t>(std::stoul(action.substr(6)) * 1000));
    }
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    g_path = argv[1];
    std::vector<std::string> actions;
    bool quiet = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quiet-sends") {
            quiet = true;
        } else if (a == "-") {
            std::string line;
            while (std::getline(std::cin, line))
                if (!line.empty()) actions.push_back(line);
        } else {
            actions.push_back(a);
        }
    }
    for (const auto& a : actions)
        if (!run(a, quiet)) return 3;
    return 0;
}
