/*
 * Runs one coroutine per configured server on a private event loop and hands each outcome to
 * Config. spawn_rendezvous_probe_thread claims a flag in g_probe and starts the thread whose loop
 * runs probe_rendezvous_servers, which waits for its last child before it clears the online state.
 * The flag drops after that loop has run dry.
 */
#include "common/rendezvous_server_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

#include "common/detached_thread.hpp"
#include "common/rendezvous_key_exchange.hpp"
#include "zel_common/config/process_store.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/socket_client/socket_client.hpp"

namespace lumavane::common {
namespace {

namespace asio = boost::asio;
using zel_common::config::Config;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kRendezvousPort = 21116;

struct ProbeState {
    bool running = false;
    std::chrono::milliseconds timeout{kRendezvousTimeoutMs};
};
constinit zel_common::config::ProcessStore<ProbeState> g_probe;

std::uint64_t probe_timeout_ms() {
    return g_probe.read(
        [](const ProbeState& s) { return static_cast<std::uint64_t>(s.timeout.count()); });
}

}  // namespace

void spawn_rendezvous_probe_thread() {
    // Test and claim happen in one write: exchange returns the old value, so an old false makes
    // started true, while a second caller gets true back and leaves.
    const bool started =
        g_probe.write([](ProbeState& s) { return !std::exchange(s.running, true); });
    if (!started) return;
    spawn_detached_thread([] {
        rendezvous_probe_thread();
        g_probe.write([](ProbeState& s) { s.running = false; });
    });
}

bool rendezvous_probe_running() {
    return g_probe.read([](const ProbeState& s) { return s.running; });
}

void set_rendezvous_probe_timeout(std::chrono::milliseconds timeout) {
    g_probe.write([&](ProbeState& s) { s.timeout = timeout; });
}

void rendezvous_probe_thread() {
    asio::io_context io(1);
    asio::co_spawn(io, probe_rendezvous_servers(), [](std::exception_ptr) {});
    io.run();
}

asio::awaitable<void> probe_rendezvous_servers() {
    const auto servers = Config::rendezvous_servers();
    // With fewer than two servers there is nothing to compare: no latency is recorded and the
    // online state is left alone.
    if (servers.size() < 2) co_return;
    auto executor = co_await asio::this_coro::executor;
    struct Pending {
        // The expiry is the clock's last instant, so the timer serves as a signal that the last
        // child raises with cancel.
        Pending(asio::any_io_executor executor, std::size_t n)
            : all_done(std::move(executor), Clock::time_point::max()), left(n) {}
        asio::steady_timer all_done;
        std::size_t left;
    };
    auto pending = std::make_shared<Pending>(executor, servers.size());
    for (const auto& server : servers) {
        // Outcomes, an abnormal end included, are not looked at.
        asio::co_spawn(executor, probe_rendezvous_server(server), [pending](std::exception_ptr) {
            if (--pending->left == 0) pending->all_done.cancel();
        });
    }
    // On the probe's single thread no child can finish between this test and the start of the
    // wait, so the cancel is not missed. as_tuple returns the cancellation as a value; otherwise
    // the await would throw and skip the call below.
    while (pending->left > 0)
        co_await pending->all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    Config::clear_online_state();
}

asio::awaitable<void> probe_rendezvous_server(std::string server) {
    const auto start = Clock::now();
    // Stays -1 when opening fails; a connection made after 12.3 ms records 12300.
    std::int64_t latency = -1;
    {
        std::string target = zel_common::format_ipv6_target(server, kRendezvousPort);
        auto opened = co_await zel_common::open_transport(std::move(target), probe_timeout_ms());
        if (opened) {
            const auto elapsed = Clock::now() - start;
            latency = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
        }
    }  // closed at once, nothing sent
    Config::record_latency(std::move(server), latency);
}

std::string default_rendezvous_server(std::string server) {
    return server;
}

}  // namespace lumavane::common
