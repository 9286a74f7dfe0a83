/*
 * Finds a public IPv6 address for this machine and keeps it in one process-wide store. A probe
 * first asks the system which local address it would send from, then queries the configured STUN
 * servers side by side, and a STUN success overwrites the local find. The store also holds the
 * time of the last probe, which the local step checks and sets, so that step runs first and
 * decides whether the STUN step follows. A step that fails leaves the earlier address in place.
 */
#include "common/public_ipv6.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "zel_common/build_settings.hpp"
#include "zel_common/config/process_store.hpp"
#include "zel_common/deadline.hpp"
#include "zel_common/log.hpp"
#include "zel_common/socket_client/name_lookup.hpp"

namespace lumavane::common {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using zel_common::make_error;
using zel_common::Result;
using Clock = std::chrono::steady_clock;
using StunAnswer = std::pair<std::string, stun::MappedAddress>;

constexpr const char* kTarget = "liblumavane::common";
// Only completes the endpoint for a UDP connect, which sends nothing, so no service is contacted
// on this port.
constexpr std::uint16_t kRouteTargetPort = 53;

struct PublicIpv6 {
    std::optional<stun::MappedAddress> address;
    // Set when a probe starts, not when it succeeds, so a fruitless probe also holds back the next
    // one.
    std::optional<Clock::time_point> last_probe;
};

struct Ipv6State {
    PublicIpv6 public_ipv6;
    Ipv6ProbeTiming timing;
};

// The address found and the timing, each read or written under the store's lock, never across
// a suspension.
constinit zel_common::config::ProcessStore<Ipv6State> PUBLIC_IPV6;

// Hands out a copy, so a step keeps one consistent set of limits even if the timing is replaced
// while it is suspended.
Ipv6ProbeTiming timing() {
    return PUBLIC_IPV6.read([](const Ipv6State& s) { return s.timing; });
}

// Both steps store through here, so the port a STUN server reports is dropped and 0 is kept in its
// place.
void store_address(const asio::ip::address& address) {
    PUBLIC_IPV6.write([&](Ipv6State& s) {
        s.public_ipv6.address = stun::MappedAddress{address, 0};
    });
}

std::string with_port_zero(const asio::ip::address& address) {
    return stun::socket_address_text({address, 0});
}

// "host:port" or "[v6]:port" into the host to look up and the port.
std::optional<std::pair<std::string, std::uint16_t>> split_server(std::string_view server) {
    // Splitting at the last colon keeps the colons inside a bracketed IPv6 address: "[v6]:3478"
    // gives "[v6]" and "3478", and the brackets come off below.
    const auto colon = server.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = server.substr(0, colon);
    const std::string_view port_text = server.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::uint16_t port = 0;
    // The whole port text must be a number that fits 16 bits: "70000" is out of range, "34x" stops
    // before the end, and an empty text has no digits, so all three are refused.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (host.empty() || ec != std::errc() || end != port_text.data() + port_text.size())
        return std::nullopt;
    return std::pair{std::string(host), port};
}

// The local address the system would send from towards the route target.
Result<asio::ip::address> local_route_address(udp::socket& socket) {
    // Each step runs only while ec is clear, so the first failure skips the rest and reaches the
    // one error return.
    error_code ec;
    const auto target =
        asio::ip::make_address_v6(zel_common::build_settings::probe_hosts().ipv6_route_target, ec);
    if (!ec) socket.open(udp::v6(), ec);
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    // Connecting a UDP socket sends no packet, but makes the system pick a route and with it a
    // source address, which local_endpoint then reports. After the wildcard bind alone the address
    // would still be unspecified.
    if (!ec) socket.connect(udp::endpoint(target, kRouteTargetPort), ec);
    udp::endpoint local;
    if (!ec) local = socket.local_endpoint(ec);
    if (ec) return make_error(ec.message());
    return local.address();
}

std::string software_name() {
    return fmt::format("Lumavane {}", zel_common::build_settings::kProductVersion);
}

}  // namespace

std::optional<stun::MappedAddress> public_ipv6_address() {
    return PUBLIC_IPV6.read([](const Ipv6State& s) { return s.public_ipv6.address; });
}

bool is_global_unicast(const asio::ip::address_v6& address) {
    // The mask keeps the top three bits, which must be 001: first bytes 0x20 to 0x3F pass, while
    // 0xFE (link-local) and 0xFD (unique local) both leave 0xE0 and fail.
    return (address.to_bytes()[0] & 0xE0) == 0x20;
}

void set_ipv6_probe_timing(Ipv6ProbeTiming timing) {
    PUBLIC_IPV6.write([&](Ipv6State& s) { s.timing = std::move(timing); });
}

void reset_public_ipv6() {
    // Clearing the last probe time as well makes the next probe due at once; the timing stays as
    // it was set.
    PUBLIC_IPV6.write([](Ipv6State& s) { s.public_ipv6 = {}; });
}

void ipv6_probe_thread() {
    run_ipv6_probe();
}

void run_ipv6_probe() {
    asio::io_context io(1);
    // The completion handler drops any exception, so one thrown by the local step ends the probe
    // quietly instead of leaving run().
    asio::co_spawn(io, detect_public_ipv6(), [](std::exception_ptr) {});
    // Returns when no work is left, which includes the STUN queries spawned on the same context,
    // so cancelled ones have wound up before the context is destroyed.
    io.run();
}

asio::awaitable<void> detect_public_ipv6() {
    // Only a skipped probe stops here. A local step that ran but found nothing still returns true,
    // and the STUN step follows.
    if (co_await find_public_ipv6_locally()) {
        // The STUN step's own failures are its business.
        try {
            co_await find_public_ipv6_via_stun();
        } catch (const std::exception&) {
        }
    }
}

asio::awaitable<bool> find_public_ipv6_locally() {
    const auto now = timing().now();
    // The check and the update share one write lock, so of two probes starting together only one
    // is due.
    const bool due = PUBLIC_IPV6.write([&](Ipv6State& s) {
        auto& last = s.public_ipv6.last_probe;
        // With the last probe at 100 s, one at 159 s is skipped and one at 160 s goes ahead. A
        // clock reading earlier than the last probe also skips; the clock is replaceable, so that
        // can occur.
        if (last && (now < *last || now - *last < kIpv6ProbeSpacing)) return false;
        last = now;
        return true;
    });
    if (!due) co_return false;
    udp::socket socket(co_await asio::this_coro::executor);
    auto local = local_route_address(socket);
    if (!local) {
        ZLOG_WARN(kTarget, "Failed to bind IPv6 socket: {}", local.error().message());
    } else if (local->is_v6() && is_global_unicast(local->to_v6())) {
        // An address that is not global unicast is passed over without a log line, and the stored
        // one stays.
        store_address(*local);
        ZLOG_DEBUG(kTarget, "Found public IPv6 address locally: {}", with_port_zero(*local));
    }
    co_return true;  // the socket closes here
}

asio::awaitable<Result<StunAnswer>> stun_query_ipv6(std::string server) {
    const auto limits = timing();
    auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    error_code ec;
    socket.open(udp::v6(), ec);
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    if (ec) co_return make_error(ec.message());

    // Taken before the name lookup, so lookup and exchange share the one transaction limit.
    const auto deadline = Clock::now() + limits.transaction_limit;
    auto host_port = split_server(server);
    if (!host_port) co_return make_error(fmt::format("invalid STUN server address: {}", server));
    auto addresses =
        co_await zel_common::lookup_host(host_port->first, host_port->second, deadline);
    if (!addresses) co_return std::move(addresses).error();
    std::optional<udp::endpoint> remote;
    // The first IPv6 endpoint in lookup order is the only one tried; the others are not a
    // fallback.
    for (const auto& endpoint : addresses.value()) {
        if (endpoint.address().is_v6()) {
            remote.emplace(endpoint.address(), endpoint.port());
            break;
        }
    }
    if (!remote)
        co_return make_error(fmt::format("Failed to resolve STUN ipv6 server address: {}", server));

    stun::Message request;
    request.type = stun::kBindingRequest;
    // One random id serves the whole transaction. Resends repeat the same datagram, so an answer
    // to any of them matches.
    randombytes_buf(request.transaction_id.data(), request.transaction_id.size());
    request.software = software_name();
    const auto datagram = stun::encode(request);

    std::array<std::uint8_t, 1500> buffer{};
    // Already due, so the first pass of the loop sends at once.
    auto next_send = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        // Checked before sending, so nothing goes out at or after the deadline. With the default
        // 1000 ms interval and 10000 ms limit that allows at most ten sends, fewer when the race
        // ends first.
        if (now >= deadline) co_return make_error("STUN transaction timed out");
        if (now >= next_send) {
            auto [sent, n] = co_await socket.async_send_to(asio::buffer(datagram), *remote,
                                                           asio::as_tuple(asio::use_awaitable));
            if (sent) co_return make_error(sent.message());
            next_send = now + limits.resend_interval;
        }
        udp::endpoint from;
        // The receive has no time limit of its own; the watchdog cancels it at the next resend or
        // the deadline, whichever is sooner.
        zel_common::Watchdog wait(executor, std::min(next_send, deadline), [&socket] {
            error_code ignored;
            socket.cancel(ignored);
        });
        auto [received, size] = co_await socket.async_receive_from(
            asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
        // The receive is over, so the watchdog must not go on to cancel the socket's next
        // operation.
        wait.disarm();
        // The watchdog and a cancelled race both end the receive with this error; only the
        // coroutine's cancellation state tells them apart.
        if (received == asio::error::operation_aborted) {
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                co_return make_error("STUN query cancelled");
            continue;  // time to resend, or to give up
        }
        if (received) co_return make_error(received.message());
        // Only the server's answer to this very request counts: a datagram from elsewhere, one
        // that does not read, or one for another transaction is ignored.
        if (from != *remote) continue;
        auto answer = stun::decode(std::span(buffer.data(), size));
        if (!answer || answer->transaction_id != request.transaction_id) continue;
        if (answer->type == stun::kBindingError) {
            // An error answer without a code is reported as code 0.
            const auto code = answer->error_code.value_or(std::pair{0, std::string()});
            co_return make_error(
                fmt::format("STUN server answered with error {} {}", code.first, code.second));
        }
        // Any other message type is ignored and the wait goes on until the deadline.
        if (answer->type != stun::kBindingSuccess) continue;
        if (!answer->xor_mapped_address)
            co_return make_error("STUN response carries no XOR-MAPPED-ADDRESS");
        if (!answer->xor_mapped_address->address.is_v6())
            co_return make_error(
                fmt::format("STUN server returned non-IPv6 address: {}",
                            stun::socket_address_text(*answer->xor_mapped_address)));
        co_return StunAnswer{std::move(server), *answer->xor_mapped_address};
    }
}

asio::awaitable<void> find_public_ipv6_via_stun() {
    const auto limits = timing();
    std::vector<std::string> servers;
    // Drops the five characters of "stun:", so "stun:host:3478" becomes "host:3478"; entries with
    // another scheme are left out.
    for (const auto& url : zel_common::build_settings::probe_hosts().stun_servers)
        if (url.starts_with("stun:")) servers.push_back(url.substr(5));
    if (servers.empty()) {
        ZLOG_ERROR(kTarget, "Failed to get public IPv6 address: {}", "no STUN server configured");
        co_return;
    }

    // The queries run together on this run time; each completion wakes the race, which then
    // takes the first success in list order among those that have completed by then.
    auto executor = co_await asio::this_coro::executor;
    // State shared by the waiting coroutine and the queries, each holding it by shared_ptr because
    // a cancelled query can finish after the wait has returned. It has no lock and relies on
    // handlers running one at a time, as they do on the single thread of run_ipv6_probe.
    struct Race {
        Race(asio::any_io_executor executor, std::size_t n)
            : wake(std::move(executor)),
              answers(n),
              signals(new asio::cancellation_signal[n]),
              pending(n) {}
        asio::steady_timer wake;
        // Indexed like the server list, so the scan below prefers earlier servers.
        std::vector<std::optional<StunAnswer>> answers;
        // A cancellation signal can be neither copied nor moved, and must stay where the slots
        // bound to it expect it.
        std::unique_ptr<asio::cancellation_signal[]> signals;
        // Queries whose completion handler has not run yet; failed ones are counted down too.
        std::size_t pending;
        std::string last_error;
        bool decided = false;
    };
    auto race = std::make_shared<Race>(executor, servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // The lambda captures nothing: its parameters are kept in the coroutine frame, whereas
        // captures would die with the lambda object at the end of this loop pass, while the query
        // is still running.
        auto query = [](std::shared_ptr<Race> race, std::size_t i,
                        std::string server) -> asio::awaitable<void> {
            auto answer = co_await stun_query_ipv6(std::move(server));
            // Answers and errors that arrive after the decision are dropped, so the outcome stays
            // as the race left it.
            if (race->decided) co_return;
            if (answer) {
                race->answers[i] = std::move(*answer);
            } else {
                race->last_error = answer.error().message();
            }
        };
        asio::co_spawn(
            executor, query(race, i, servers[i]),
            asio::bind_cancellation_slot(race->signals[i].slot(), [race](std::exception_ptr) {
                // Runs after the query has stored its answer or error, so whoever sees the lower
                // count also sees the result.
                --race->pending;
                race->wake.cancel();
            }));
    }

    const auto deadline = Clock::now() + limits.stun_time_limit;
    // Set once for the whole race. Cancelling the timer ends a wait but leaves its expiry alone,
    // so waiting again runs to the same deadline.
    race->wake.expires_at(deadline);
    const StunAnswer* winner = nullptr;
    for (;;) {
        co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        // If servers 0 and 2 have both answered by now, 0 wins; if only 2 has, it wins without
        // waiting for 0.
        for (const auto& answer : race->answers) {
            if (answer) {
                winner = &*answer;
                break;
            }
        }
        // A wake-up caused by one failure while others are still pending goes round again.
        if (winner || race->pending == 0 || Clock::now() >= deadline) break;
    }
    // Set before the signals are emitted, so a query they end does not record its cancellation as
    // the last error.
    race->decided = true;
    // Without this the remaining queries would run to their own limit and keep run() from
    // returning.
    for (std::size_t i = 0; i < servers.size(); ++i)
        race->signals[i].emit(asio::cancellation_type::terminal);

    if (winner) {
        store_address(winner->second.address);
        ZLOG_DEBUG(kTarget, "Found public IPv6 address via STUN server {}: {}", winner->first,
                   with_port_zero(winner->second.address));
    } else if (race->pending == 0) {
        ZLOG_ERROR(kTarget, "Failed to get public IPv6 address: {}", race->last_error);
    } else {
        // Reached when time ran out with queries still pending, so no single error explains the
        // failure.
        ZLOG_WARN(kTarget, "No STUN server answered for IPv6 within {}ms",
                  limits.stun_time_limit.count());
    }
}

}  // namespace lumavane::common
