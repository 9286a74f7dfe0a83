// A configuration query on the service's protected endpoint, beside bare peers that answer the
// same request bytes with the same reply bytes, all in one run:
//   Kept/*   one kept connection, one query at a time (bare peer: a blocking echo process);
//            Kept/Paired measures both by turns in one loop, and the epoll echo for scale
//   Fresh/*  connect, authenticate, query, close (same bare peer); Fresh/Paired by turns
//   Many/*   100 clients on kept connections at once (bare peer: a single-threaded epoll echo);
//            Many/Paired loads both by turns in short rounds
//   Idle/*   10 active clients beside 1,000 idle connections (same epoll echo); Active/* the
//            same 10 clients without the idle ones; Idle/Paired loads both by turns, with the
//            idle connections and without
//   Memory/Service  the service's Pss and RssAnon idle, with 1,000 idle connections open, and
//            after 100,000 queries, 10,000 fresh connections and 1,000 idle ones have come and
//            gone (run it on a service of its own: --benchmark_filter=Memory)
// The service's main thread and the bare peers are pinned to one CPU, the measuring client to
// others. The service admits only product executables, so the program copies itself into the
// service's bundle under the application's name and runs the measurements from there.
#include <signal.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc_client_pool.hpp"
#include "ipc_peers.hpp"
#include "median.hpp"
#include "support/service_fixture.hpp"
#include "zel_common/bytes_codec.hpp"

namespace {

using namespace bench_ipc;
using Clock = std::chrono::steady_clock;

std::string g_service_socket;
std::string g_echo_socket;   // blocking echo
std::string g_epoll_socket;  // epoll echo
pid_t g_service_pid = 0;
int g_server_cpu = -1;
int g_client_cpu = -1;
cpu_set_t g_many_cpus;  // where the concurrent clients run
std::vector<std::uint8_t> g_request;
std::vector<std::uint8_t> g_reply;

// The CPUs: the service and the bare peers on the last one, the single client on the one
// before, the concurrent clients on the six before that.
void choose_cpus() {
    const int n = static_cast<int>(std::thread::hardware_concurrency());
    CPU_ZERO(&g_many_cpus);
    if (n < 4) {
        for (int i = 0; i < n; ++i) CPU_SET(i, &g_many_cpus);
        return;
    }
    g_server_cpu = n - 1;
    g_client_cpu = n - 2;
    for (int i = std::max(0, n - 8); i < n - 1; ++i) CPU_SET(i, &g_many_cpus);
}

std::size_t proc_field_kb(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    return 0;
}
struct Memory {
    double pss_kb, anon_kb;
};
Memory service_memory() {
    const std::string base = "/proc/" + std::to_string(g_service_pid);
    return {static_cast<double>(proc_field_kb(base + "/smaps_rollup", "Pss:")),
            static_cast<double>(proc_field_kb(base + "/status", "RssAnon:"))};
}

void single_client(benchmark::State& state, const std::string& path, bool fresh) {
    pin_to(0, g_client_cpu);
    int fd = fresh ? -1 : connect_to(path);
    for (auto _ : state) {
        if (fresh) fd = connect_to(path);
        if (fd < 0 || !round_trip(fd, g_request, g_reply.size())) {
            state.SkipWithError("round trip failed");
            break;
        }
        if (fresh) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) ::close(fd);
}

std::vector<int> open_idle(const std::string& path, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
        if (int fd = connect_to(path); fd >= 0) fds.push_back(fd);
    return fds;
}

// Proves every idle connection was admitted and is served: one query on each.
bool check_idle(const std::vector<int>& fds) {
    for (int fd : fds)
        if (!round_trip(fd, g_request, g_reply.size())) return false;
    return true;
}

// The service and the bare echo by turns, in blocks of 64 round trips, so that whatever else
// the machine does falls on both alike while neither side's wake-ups land on the other's
// unfinished work. Counters: each side's median round trip and their ratio. On kept
// connections the epoll echo takes its turn as well, for scale: the same ratio for a bare
// event loop, which waits for its socket as the service does where the blocking echo sleeps in
// its read.
void paired(benchmark::State& state, bool fresh) {
    pin_to(0, g_client_cpu);
    constexpr int kBlock = 64;
    const std::string* paths[3] = {&g_service_socket, &g_echo_socket, &g_epoll_socket};
    const int sides = fresh ? 2 : 3;
    int kept[3] = {-1, -1, -1};
    if (!fresh)
        for (int i = 0; i < sides; ++i) kept[i] = connect_to(*paths[i]);
    std::vector<double> samples[3];
    int side = 0, left = kBlock;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        int fd = fresh ? connect_to(*paths[side]) : kept[side];
        const bool ok = fd >= 0 && round_trip(fd, g_request, g_reply.size());
        if (fresh && fd >= 0) ::close(fd);
        samples[side].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok) state.SkipWithError("round trip failed");
        if (--left == 0) {
            side = (side + 1) % sides;
            left = kBlock;
        }
    }
    for (int fd : kept)
        if (fd >= 0) ::close(fd);
    const double service = median(samples[0]), echo = median(samples[1]);
    state.counters["service_us"] = service;
    state.counters["echo_us"] = echo;
    state.counters["ratio"] = echo > 0 ? service / echo : 0;
    if (!fresh) {
        const double loop = median(samples[2]);
        state.counters["epoll_us"] = loop;
        state.counters["epoll_ratio"] = echo > 0 ? loop / echo : 0;
    }
}

// The medians of every client's round trips in `per_client`: the slowest and the fastest.
std::pair<double, double> slowest_fastest(const std::vector<std::vector<double>>& per_client) {
    std::vector<double> medians;
    for (const auto& l : per_client) medians.push_back(median(l));
    return {*std::max_element(medians.begin(), medians.end()),
            *std::min_element(medians.begin(), medians.end())};
}

double median_of_all(const std::vector<std::vector<double>>& per_client) {
    std::vector<double> all;
    for (const auto& l : per_client) all.insert(all.end(), l.begin(), l.end());
    return median(all);
}

// `clients` threads on kept connections, `queries` round trips each, beside `idle` idle
// connections. Counters: total queries per second, the slowest and fastest client's median
// round trip, and the median over all clients.
void concurrent_clients(benchmark::State& state, const std::string& path, int clients, int idle,
                        int queries) {
    for (auto _ : state) {
        std::vector<int> idle_fds = open_idle(path, idle);
        if (static_cast<int>(idle_fds.size()) != idle || !check_idle(idle_fds)) {
            state.SkipWithError("idle connections refused");
            for (int fd : idle_fds) ::close(fd);
            break;
        }
        std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
        std::vector<int> fds(static_cast<std::size_t>(clients), -1);
        for (auto& fd : fds) fd = connect_to(path);
        std::barrier start(clients + 1);
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                pin_to(0, -1);
                ::sched_setaffinity(0, sizeof g_many_cpus, &g_many_cpus);
                auto& mine = latencies[static_cast<std::size_t>(c)];
                mine.reserve(static_cast<std::size_t>(queries));
                const int fd = fds[static_cast<std::size_t>(c)];
                start.arrive_and_wait();
                for (int q = 0; q < queries; ++q) {
                    const auto t0 = Clock::now();
                    if (fd < 0 || !round_trip(fd, g_request, g_reply.size())) {
                        failed = true;
                        return;
                    }
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                }
            });
        }
        start.arrive_and_wait();
        const auto t0 = Clock::now();
        for (auto& t : threads) t.join();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        for (int fd : fds) ::close(fd);
        for (int fd : idle_fds) ::close(fd);
        if (failed) {
            state.SkipWithError("a client failed");
            break;
        }
        state.SetIterationTime(wall);
        const auto [slowest, fastest] = slowest_fastest(latencies);
        state.counters["qps"] = static_cast<double>(clients) * queries / wall;
        state.counters["slowest_us"] = slowest;
        state.counters["fastest_us"] = fastest;
        state.counters["median_us"] = median_of_all(latencies);
        // Let the server see the closes before the next repetition connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Rounds against the service and the epoll echo by turns under the same load: one round on each
// side, in the order `first` then the other; their wall times, or false when a round trip failed.
// The service's round trips go to latency set `slot`, the echo's to `slot + 1`.
bool paired_rounds(ClientPool& pool, int first, int slot, double (&wall)[2]) {
    for (int side : {first, first ^ 1}) {
        wall[side] = pool.round(side, slot + side);
        if (wall[side] < 0) return false;
    }
    return true;
}

// 100 clients on kept connections, in rounds of 100 round trips each, against the service and
// the echo by turns (the order swapped every iteration). Counters: each side's median queries
// per second over its rounds, the median of the rounds' ratios, and the slowest and fastest
// client's median round trip on the service.
void many_paired(benchmark::State& state) {
    const std::string paths[2] = {g_service_socket, g_epoll_socket};
    ClientPool pool(paths, 100, 100, g_many_cpus, g_request, g_reply.size());
    double wall[2];
    if (!pool.connected() || !paired_rounds(pool, 0, -2, wall)) {  // a round on each to warm up
        state.SkipWithError("the clients could not connect");
        return;
    }
    const double queries = static_cast<double>(pool.queries_per_round());
    std::vector<double> qps[2], ratios;
    int first = 0;
    for (auto _ : state) {
        if (!paired_rounds(pool, first, 0, wall)) {
            state.SkipWithError("a client failed");
            return;
        }
        first ^= 1;
        state.SetIterationTime(wall[0] + wall[1]);
        for (int side = 0; side < 2; ++side) qps[side].push_back(queries / wall[side]);
        ratios.push_back(wall[1] / wall[0]);
    }
    const auto [slowest, fastest] = slowest_fastest(pool.latencies(0));
    state.counters["service_qps"] = median(qps[0]);
    state.counters["echo_qps"] = median(qps[1]);
    state.counters["ratio"] = median(ratios);
    state.counters["slowest_us"] = slowest;
    state.counters["fastest_us"] = fastest;
}

// 10 active clients in rounds of 500 round trips against the service and the echo by turns,
// in two phases per iteration: with 1,000 idle connections held open on each side, and with
// none (the phases' order swapped every iteration). Counters: each side's median queries per
// second with the idle connections and the median of those rounds' ratios, the slowest and
// fastest active client's median round trip on the service, and the median round trip with the
// idle connections and without, on the service and on the echo.
void idle_paired(benchmark::State& state) {
    const std::string paths[2] = {g_service_socket, g_epoll_socket};
    ClientPool pool(paths, 10, 500, g_many_cpus, g_request, g_reply.size());
    double wall[2];
    if (!pool.connected() || !paired_rounds(pool, 0, -2, wall)) {
        state.SkipWithError("the clients could not connect");
        return;
    }
    enum { kIdle = 0, kAlone = 2 };  // latency sets: service, then echo
    const double queries = static_cast<double>(pool.queries_per_round());
    std::vector<double> qps[2], ratios;
    bool idle_first = true;
    for (auto _ : state) {
        double spent = 0;
        auto phase = [&](bool idle) {
            std::vector<int> idle_fds[2];
            bool ok = true;
            for (int side = 0; idle && ok && side < 2; ++side) {
                idle_fds[side] = open_idle(paths[side], 1000);
                ok = idle_fds[side].size() == 1000 && check_idle(idle_fds[side]);
            }
            // Service, echo, echo, service: each side first once.
            for (int first = 0; ok && first < 2; ++first) {
                ok = paired_rounds(pool, first, idle ? kIdle : kAlone, wall);
                if (!ok) break;
                spent += wall[0] + wall[1];
                if (!idle) continue;
                for (int side = 0; side < 2; ++side) qps[side].push_back(queries / wall[side]);
                ratios.push_back(wall[1] / wall[0]);
            }
            for (auto& fds : idle_fds)
                for (int fd : fds) ::close(fd);
            // Let both servers see the closes before the next round.
            if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return ok;
        };
        if (!phase(idle_first) || !phase(!idle_first)) {
            state.SkipWithError("idle connections refused or a client failed");
            return;
        }
        idle_first = !idle_first;
        state.SetIterationTime(spent);
    }
    const auto [slowest, fastest] = slowest_fastest(pool.latencies(kIdle));
    const double service_idle = median_of_all(pool.latencies(kIdle));
    const double service_alone = median_of_all(pool.latencies(kAlone));
    const double echo_idle = median_of_all(pool.latencies(kIdle + 1));
    const double echo_alone = median_of_all(pool.latencies(kAlone + 1));
    state.counters["service_qps"] = median(qps[0]);
    state.counters["echo_qps"] = median(qps[1]);
    state.counters["ratio"] = median(ratios);
    state.counters["slowest_us"] = slowest;
    state.counters["fastest_us"] = fastest;
    state.counters["idle_us"] = service_idle;
    state.counters["alone_us"] = service_alone;
    state.counters["latency_ratio"] = service_idle / service_alone;
    state.counters["echo_idle_us"] = echo_idle;
    state.counters["echo_alone_us"] = echo_alone;
    state.counters["echo_latency_ratio"] = echo_idle / echo_alone;
}

void memory_after_load(benchmark::State& state) {
    pin_to(0, g_client_cpu);
    for (auto _ : state) {
        const Memory idle = service_memory();
        std::vector<int> idle_fds = open_idle(g_service_socket, 1000);
        if (idle_fds.size() != 1000 || !check_idle(idle_fds)) state.SkipWithError("refused");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const Memory open = service_memory();
        for (int fd : idle_fds) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Memory closed = service_memory();

        int fd = connect_to(g_service_socket);
        for (int q = 0; q < 100000; ++q)
            if (!round_trip(fd, g_request, g_reply.size())) {
                state.SkipWithError("query failed");
                break;
            }
        ::close(fd);
        const Memory queried = service_memory();
        for (int q = 0; q < 10000; ++q) {
            int f = connect_to(g_service_socket);
            if (f < 0 || !round_trip(f, g_request, g_reply.size()))
                state.SkipWithError("fresh query failed");
            ::close(f);
        }
        // One more query proves the closes above were all seen.
        fd = connect_to(g_service_socket);
        (void)round_trip(fd, g_request, g_reply.size());
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const Memory after = service_memory();
        state.counters["pss_idle_kb"] = idle.pss_kb;
        state.counters["pss_after_kb"] = after.pss_kb;
        state.counters["anon_idle_kb"] = idle.anon_kb;
        state.counters["anon_after_kb"] = after.anon_kb;
        state.counters["anon_closed_kb"] = closed.anon_kb;
        state.counters["anon_queried_kb"] = queried.anon_kb;
        state.counters["idle_conn_bytes"] = (open.anon_kb - idle.anon_kb) * 1024.0 / 1000.0;
    }
}

int inner_main(int argc, char** argv) {
    g_service_socket = std::getenv("LUMAVANE_BENCH_SOCKET");
    g_service_pid = static_cast<pid_t>(std::atoi(std::getenv("LUMAVANE_BENCH_SERVICE_PID")));
    const std::string base = g_service_socket.substr(0, g_service_socket.rfind('/'));
    g_echo_socket = base + "-echo.sock";
    g_epoll_socket = base + "-epoll.sock";
    choose_cpus();
    zel_common::FrameCodec codec;
    zel_common::Bytes request;
    (void)codec.encode(std::string_view("{\"t\":\"SyncConfig\",\"c\":null}"), request);
    g_request = request;

    // Capture the service's reply bytes once, to answer with the same amount.
    int fd = connect_to(g_service_socket);
    if (fd < 0 || !write_all(fd, g_request.data(), g_request.size())) return 1;
    zel_common::ByteBuffer in;
    std::optional<zel_common::Bytes> payload;
    while (!payload) {
        auto room = in.prepare(16384);
        ssize_t n = ::recv(fd, room.data(), room.size(), 0);
        if (n <= 0) return 1;
        in.commit(static_cast<std::size_t>(n));
        auto frame = codec.decode(in);
        if (!frame) return 1;
        payload = *frame;
    }
    ::close(fd);
    zel_common::Bytes framed;
    (void)codec.encode(std::span<const std::uint8_t>(*payload), framed);
    g_reply = framed;
    std::fprintf(stderr, "request %zu bytes, reply %zu bytes\n", g_request.size(), g_reply.size());

    // Each bare peer a process of its own, as the service is, on the service's CPU.
    std::vector<pid_t> peers;
    for (bool epoll : {false, true}) {
        int listener = listen_at(epoll ? g_epoll_socket : g_echo_socket);
        if (listener < 0) return 1;
        pid_t pid = ::fork();
        if (pid == 0) {
            pin_to(0, g_server_cpu);
            if (epoll)
                run_epoll_echo(listener, g_request.size(), g_reply);
            else
                run_blocking_echo(listener, g_request.size(), g_reply);
            ::_exit(0);
        }
        ::close(listener);
        peers.push_back(pid);
    }

    auto reg = [](const char* name, auto fn) { return benchmark::RegisterBenchmark(name, fn); };
    reg("Memory/Service", memory_after_load)->Iterations(1)->Repetitions(1);
    reg("Kept/Echo", [](benchmark::State& s) { single_client(s, g_echo_socket, false); });
    reg("Kept/Service", [](benchmark::State& s) { single_client(s, g_service_socket, false); });
    reg("Fresh/Echo", [](benchmark::State& s) { single_client(s, g_echo_socket, true); });
    reg("Fresh/Service", [](benchmark::State& s) { single_client(s, g_service_socket, true); });
    reg("Kept/Paired", [](benchmark::State& s) { paired(s, false); });
    reg("Fresh/Paired", [](benchmark::State& s) { paired(s, true); });
    reg("Many/Paired", many_paired)->Iterations(20)->UseManualTime();
    reg("Idle/Paired", idle_paired)->Iterations(6)->UseManualTime();
    for (bool service : {false, true}) {
        const std::string& path = service ? g_service_socket : g_epoll_socket;
        const std::string who = service ? "Service" : "Echo";
        reg(("Many/" + who).c_str(),
            [&path](benchmark::State& s) { concurrent_clients(s, path, 100, 0, 1000); })
            ->Iterations(1)
            ->UseManualTime();
        reg(("Idle/" + who).c_str(),
            [&path](benchmark::State& s) { concurrent_clients(s, path, 10, 1000, 5000); })
            ->Iterations(1)
            ->UseManualTime();
        reg(("Active/" + who).c_str(),
            [&path](benchmark::State& s) { concurrent_clients(s, path, 10, 0, 5000); })
            ->Iterations(1)
            ->UseManualTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (pid_t pid : peers) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::unlink(g_echo_socket.c_str());
    ::unlink(g_epoll_socket.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("LUMAVANE_BENCH_SOCKET")) return inner_main(argc, argv);

    lumavane::testing::ServiceBundle bundle;
    bundle.set_log_filter("");  // the service's own default filter
    const pid_t service = bundle.start();
    if (!bundle.wait_until_serving()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    std::fprintf(stderr, "service pid %d\n", static_cast<int>(service));
    choose_cpus();
    pin_to(service, g_server_cpu);  // its main thread, which runs the IPC server
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Run the measurements as a product peer: this program, copied beside the service.
    const std::string inner = bundle.macos_dir() + "/" + bundle.app();
    std::filesystem::remove(inner);
    std::filesystem::copy_file("/proc/self/exe", inner);
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("LUMAVANE_BENCH_SOCKET", bundle.socket_path().c_str(), 1);
        ::setenv("LUMAVANE_BENCH_SERVICE_PID", std::to_string(service).c_str(), 1);
        std::string exe_copy = inner;
        std::vector<char*> args{exe_copy.data()};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(inner.c_str(), args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
