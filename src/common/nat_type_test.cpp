/*
 * Finds the NAT type on a background thread and stores it in the configuration. The thread first
 * refreshes the network settings, because they decide whether a test is run at all, then repeats
 * rounds with pauses between them. Each round is a coroutine driven to its end on a short-lived
 * io_context, so the thread simply blocks on it. One atomic flag keeps a second test from running
 * alongside the first.
 */
#include "common/nat_type_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/detached_thread.hpp"
#include "common/nat_type.hpp"
#include "common/public_ipv6.hpp"
#include "common/rendezvous_key_exchange.hpp"
#include "zel_common/config/process_store.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/log.hpp"
#include "zel_common/socket_client/socket_client.hpp"

namespace lumavane::common {
namespace {

namespace asio = boost::asio;
using zel_common::Result;
using zel_common::config::Config;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "liblumavane::common";
constexpr std::int64_t kLongestPauseSeconds = 300;

std::atomic<bool> NAT_TEST_RUNNING{false};

constinit zel_common::config::ProcessStore<NatTestSleep> g_sleep;

constinit zel_common::config::ProcessStore<NetworkSettingsFetch> g_settings_fetch;

void pause_for(std::chrono::seconds pause) {
    NatTestSleep sleep = g_sleep.copy();
    if (sleep) {
        sleep(pause);
    } else {
        std::this_thread::sleep_for(pause);  // resumes after an interruption
    }
}

// Runs `op` on a single-threaded run time built for it, released afterwards.
template <class T>
T run_on_own_runtime(asio::awaitable<T> op) {
    asio::io_context io(1);
    std::optional<T> out;
    // The lambda captures nothing and takes op as a parameter, so the coroutine frame owns it. out
    // may be a reference because io.run() blocks until the coroutine has ended.
    auto body = [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(op));
    };
    asio::co_spawn(io, body(std::move(op), out), [](std::exception_ptr e) {
        // Rethrowing from the completion handler carries the exception out of io.run() to the
        // caller, so the line that reads out is reached only with a value in it.
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return std::move(*out);
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) {
        if (!out.empty()) out += ',';
        out += piece;
    }
    return out;
}

}  // namespace

// Picks the largest unit that fits: 12,500,000 ns gives 12 ms with remainder 500000, hence
// "12.5ms". Negative durations count as 0.
std::string duration_text(std::chrono::nanoseconds duration) {
    const auto ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
    struct Unit {
        std::uint64_t size;
        int digits;
        const char* name;
    };
    static constexpr Unit kUnits[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
    for (const auto& unit : kUnits) {
        // The ns unit is never skipped, so 0 comes out as "0ns".
        if (ns < unit.size && unit.size != 1) continue;
        std::string text = std::to_string(ns / unit.size);
        if (unit.digits > 0) {
            // Zero padding keeps the fraction's place value: 1,000,002,000 ns leaves 2000, padded
            // to "000002000" and trimmed to "000002", giving "1.000002s".
            std::string fraction = fmt::format("{:0{}}", ns % unit.size, unit.digits);
            while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
            if (!fraction.empty()) text += "." + fraction;
        }
        return text + unit.name;
    }
    return "0ns";
}

bool nat_type_test_running() {
    return NAT_TEST_RUNNING.load();
}

void set_nat_test_sleep(NatTestSleep sleep) {
    g_sleep.write([&](NatTestSleep& s) { s = std::move(sleep); });
}

bool is_direct_network_mode() {
    return !Config::socks() && Config::option("allow-websocket") != "Y";
}

void set_network_settings_fetch(NetworkSettingsFetch fetch) {
    g_settings_fetch.write([&](NetworkSettingsFetch& f) { f = std::move(fetch); });
}

void start_nat_type_test(bool was_direct) {
    if (is_direct_network_mode() == was_direct) return;
    spawn_detached_thread(&ipv6_probe_thread);
    spawn_detached_thread(&nat_type_test_thread);
}

void nat_type_test_thread() {
    // A second caller leaves before ClearOnExit exists, so it cannot clear the flag of the test
    // that is running.
    if (NAT_TEST_RUNNING.exchange(true)) return;
    struct ClearOnExit {
        ~ClearOnExit() { NAT_TEST_RUNNING.store(false); }
    } clear;
    // Stores the main endpoint's proxy setting and WebSocket option here when it answers.
    if (auto fetch = g_settings_fetch.read([](const NetworkSettingsFetch& f) { return f; })) {
        run_on_own_runtime([](NetworkSettingsFetch f) -> asio::awaitable<bool> {
            co_await f();
            co_return true;
        }(std::move(fetch)));
    }
    // Checked after the fetch, which may have changed the proxy setting or the WebSocket option.
    if (!is_direct_network_mode()) {
        Config::put_nat_type(static_cast<std::int32_t>(NatType::SYMMETRIC));
        return;
    }
    std::int64_t pause = 0;
    for (;;) {
        auto decided = run_on_own_runtime(run_nat_type_test_round());
        if (!decided) {
            ZLOG_ERROR(kTarget, "test nat: {}", decided.error().message());
        } else if (*decided) {
            return;
        }
        // A failed round is repeated only while the stored type is unknown; a type stored earlier
        // ends the thread as well.
        if (Config::nat_type() != static_cast<std::int32_t>(NatType::UNKNOWN_NAT)) return;
        // Gives 1, 3, 7, 15, 31, 63, 127, 255, then 300, since 511 is capped.
        pause = std::min(2 * pause + 1, kLongestPauseSeconds);
        pause_for(std::chrono::seconds(pause));
    }
}

asio::awaitable<Result<bool>> run_nat_type_test_round() {
    ZLOG_INFO(kTarget, "Testing nat ...");
    const auto start = Clock::now();
    const std::string server = Config::rendezvous_server();
    const std::string targets[2] = {server, zel_common::offset_port(server, -1)};
    NatProbeRequest probe;
    probe.serial = Config::serial();
    const auto request = RendezvousEnvelope::holding(std::move(probe));

    std::int32_t ports[2] = {0, 0};
    // Empty for the first connection, then set to its local endpoint so that the second one uses
    // the same one. Without that the two public ports could not be compared.
    std::optional<boost::asio::ip::tcp::endpoint> local;
    for (int i = 0; i < 2; ++i) {
        // The second connection leaves from the first one's address and port.
        auto opened =
            co_await zel_common::open_tcp_connection(targets[i], local, kRendezvousTimeoutMs);
        if (!opened) co_return std::move(opened).error();
        auto& stream = opened.value();
        if (i == 0) {
            local = stream.local_addr();
            Config::put_option("local-ip-addr", local->address().to_string());
        }
        if (auto sent = co_await send_within(stream, request, kRendezvousTimeoutMs); !sent)
            co_return sent.error();
        auto answer = co_await next_message_after_key_exchange(stream, std::nullopt);
        // ports[1] stays 0 after this break, so the round ends with false and not with an error.
        if (!answer) break;  // no second connection after an unanswered first
        if (auto* response = std::get_if<NatProbeResponse>(&answer->alternative)) {
            ZLOG_DEBUG(kTarget, "Got nat response from {}: port={}", targets[i], response->port);
            ports[i] = response->port;
            if (response->server_list) {
                Config::put_option("rendezvous-servers",
                                   joined(response->server_list->rendezvous_servers));
                Config::put_serial(response->server_list->serial);
            }
        }
    }  // each connection is closed before the next one opens

    // A port still at 0 means that no usable answer came, for example because another message type
    // arrived.
    if (ports[0] <= 0 || ports[1] <= 0) co_return false;
    // For example, 40001 seen twice is ASYMMETRIC, while 40001 and 40002 are SYMMETRIC.
    const auto type = ports[0] == ports[1] ? NatType::ASYMMETRIC : NatType::SYMMETRIC;
    Config::put_nat_type(static_cast<std::int32_t>(type));
    ZLOG_INFO(kTarget, "Tested nat type: {} in {}", nat_type_name(type),
              duration_text(Clock::now() - start));
    co_return true;
}

}  // namespace lumavane::common
