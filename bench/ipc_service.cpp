// Round trips of a configuration query on the service's protected endpoint, beside a bare
// Unix-socket echo process answering with the same bytes:
//   kept connection:  Service/Kept vs Echo/Kept
//   fresh connection: Service/Fresh (connect, authenticate, query) vs Echo/Fresh
// The service admits only product executables, so the program copies itself into the service's
// bundle under the application's name and runs the measurements from there. At the end it
// prints the idle service's resident memory.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service_fixture.hpp"
#include "zel_common/bytes_codec.hpp"

namespace {

std::string g_service_socket;
std::string g_echo_socket;
std::vector<std::uint8_t> g_request;
std::vector<std::uint8_t> g_reply;

int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads one whole frame; its total size in bytes, 0 on failure.
std::size_t read_frame(int fd, std::vector<std::uint8_t>* keep = nullptr) {
    zel_common::FrameCodec codec;
    zel_common::ByteBuffer in;
    std::size_t total = 0;
    for (;;) {
        auto frame = codec.decode(in);
        if (!frame) return 0;
        if (*frame) {
            if (keep) *keep = **frame;
            return total;
        }
        auto room = in.prepare(16384);
        ssize_t n = ::recv(fd, room.data(), room.size(), 0);
        in.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n <= 0) return 0;
        total += static_cast<std::size_t>(n);
    }
}

// Reads exactly n bytes.
bool read_exact(int fd, std::size_t n) {
    std::uint8_t buf[16384];
    while (n > 0) {
        ssize_t r = ::recv(fd, buf, std::min(n, sizeof buf), 0);
        if (r <= 0) return false;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The bare echo: takes the request's bytes and answers with the service's reply bytes.
void run_echo_server(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        while (read_exact(fd, g_request.size()) && write_all(fd, g_reply.data(), g_reply.size())) {
        }
        ::close(fd);
    }
}

void round_trip(benchmark::State& state, const std::string& path, bool fresh, bool service) {
    int fd = fresh ? -1 : connect_to(path);
    for (auto _ : state) {
        if (fresh) fd = connect_to(path);
        if (fd < 0 || !write_all(fd, g_request.data(), g_request.size())) {
            state.SkipWithError("send failed");
            break;
        }
        // Both sides answer with the same number of bytes (the reply was checked as a frame once).
        (void)service;
        bool ok = read_exact(fd, g_reply.size());
        if (!ok) {
            state.SkipWithError("reply failed");
            break;
        }
        if (fresh) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) ::close(fd);
}

void BM_EchoKept(benchmark::State& s) {
    round_trip(s, g_echo_socket, false, false);
}
void BM_ServiceKept(benchmark::State& s) {
    round_trip(s, g_service_socket, false, true);
}
void BM_EchoFresh(benchmark::State& s) {
    round_trip(s, g_echo_socket, true, false);
}
void BM_ServiceFresh(benchmark::State& s) {
    round_trip(s, g_service_socket, true, true);
}

int inner_main(int argc, char** argv) {
    g_service_socket = std::getenv("LUMAVANE_BENCH_SOCKET");
    g_echo_socket = g_service_socket.substr(0, g_service_socket.rfind('/')) + "-echo.sock";
    zel_common::FrameCodec codec;
    zel_common::Bytes request;
    (void)codec.encode(std::string_view("{\"t\":\"SyncConfig\",\"c\":null}"), request);
    g_request = request;

    // Capture the service's reply bytes once, to echo the same amount.
    int fd = connect_to(g_service_socket);
    if (fd < 0 || !write_all(fd, g_request.data(), g_request.size())) return 1;
    std::vector<std::uint8_t> payload;
    std::size_t total = read_frame(fd, &payload);
    ::close(fd);
    if (total == 0) return 1;
    zel_common::Bytes framed;
    (void)codec.encode(std::span<const std::uint8_t>(payload), framed);
    g_reply = framed;
    std::fprintf(stderr, "request %zu bytes, reply %zu bytes\n", g_request.size(), g_reply.size());

    ::unlink(g_echo_socket.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, g_echo_socket.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1024) != 0)
        return 1;
    // A process of its own, as the service is, so both sides pay the same cross-process wake-ups.
    pid_t echo = ::fork();
    if (echo == 0) {
        run_echo_server(listener);
        ::_exit(0);
    }
    ::close(listener);

    benchmark::RegisterBenchmark("Echo/Kept", BM_EchoKept);
    benchmark::RegisterBenchmark("Service/Kept", BM_ServiceKept);
    benchmark::RegisterBenchmark("Echo/Fresh", BM_EchoFresh);
    benchmark::RegisterBenchmark("Service/Fresh", BM_ServiceFresh);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::kill(echo, SIGKILL);
    ::waitpid(echo, nullptr, 0);
    ::unlink(g_echo_socket.c_str());
    return 0;
}

std::string resident_memory(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
    return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("LUMAVANE_BENCH_SOCKET")) return inner_main(argc, argv);

    lumavane::testing::ServiceBundle bundle;
    bundle.set_log_filter("");  // the service's own default filter
    const pid_t service = bundle.start();
    std::fprintf(stderr, "service pid %d\n", static_cast<int>(service));
    if (!bundle.wait_until_serving()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    std::fprintf(stderr, "idle service resident memory after start:%s\n",
                 resident_memory(service).c_str());

    // Run the measurements as a product peer: this program, copied beside the service.
    const std::string inner = bundle.macos_dir() + "/" + bundle.app();
    std::filesystem::copy_file("/proc/self/exe", inner,
                               std::filesystem::copy_options::overwrite_existing);
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("LUMAVANE_BENCH_SOCKET", bundle.socket_path().c_str(), 1);
        std::string exe_copy = inner;
        std::vector<char*> args{exe_copy.data()};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(inner.c_str(), args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fprintf(stderr, "idle service resident memory after the runs:%s\n",
                 resident_memory(service).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
