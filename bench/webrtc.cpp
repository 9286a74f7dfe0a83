// The WebRTC stream beside the bare stack's own data channel, two peers in this process on
// 127.0.0.1 with the same payload sizes: connect time (offer, answer and candidates handed
// over, until the first message arrives), the echo of 16 MiB, and resident memory over 100
// connect/close cycles.
//
// The bare channel is driven through the stack interface alone: the same factory and threads,
// messages sent as they are (paced on the stack's buffered amount, as the stream paces), no
// fragments, no gate, no run time in between.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/run_async.hpp"
#include "support/webrtc_signalling.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/options.hpp"

namespace {

using namespace zel_common;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using lumavane::test::run_async;

constexpr std::size_t kEchoBytes = std::size_t{16} << 20;
constexpr std::uint64_t kSendHighWater = 1024 * 1024;

void setup_once() {
    static bool done = [] {
        lumavane::test::use_loopback_webrtc();
        static char home[] = "/tmp/bench-webrtc-XXXXXX";
        if (!::mkdtemp(home)) std::abort();
        ::setenv("HOME", home, 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(home, ignored);
        });
        config::reset_config_stores_for_test();
        config::insert_option(config::OVERRIDE_OPTIONS, "ice-servers", "stun:127.0.0.1:9");
        return true;
    }();
    (void)done;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    return 0;
}

// ---- our stream

struct OurPair {
    WebRtcTransport offerer, answerer;
};

// Candidates are handed over in the background while the first message waits for the channel.
OurPair our_pair() {
    auto a = run_async(WebRtcTransport::connect("webrtc://", 20000, false));
    if (!a) std::abort();
    auto b = run_async(WebRtcTransport::connect(a->local_endpoint(), 20000, false));
    if (!b) std::abort();
    OurPair p{std::move(a.value()), std::move(b.value())};
    auto json = webrtc::decode_webrtc_endpoint(p.answerer.local_endpoint());
    auto answer = webrtc::read_session_description(*json);
    std::promise<Status> applied;
    p.offerer.peer_connection_for_test()->set_remote_description(
        *answer, [&](Status s) { applied.set_value(std::move(s)); });
    if (!applied.get_future().get()) std::abort();
    std::atomic<bool> stop{false};
    std::thread trader([&] {
        while (!stop.load()) {
            for (auto [from, to] :
                 {std::pair{&p.offerer, &p.answerer}, std::pair{&p.answerer, &p.offerer}})
                for (const auto& c : from->take_local_candidates())
                    (void)to->peer_connection_for_test()->add_ice_candidate(
                        lumavane::test::candidate_line(c));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    if (!run_async(p.offerer.send(Bytes{1}))) std::abort();
    auto first = run_async(p.answerer.next());
    stop.store(true);
    trader.join();
    if (!first || !*first) std::abort();
    return p;
}

// The offerer sends `total` bytes in messages of `size`, the answerer echoes each one back.
void our_echo(OurPair& p, std::size_t size, std::size_t total) {
    asio::io_context io;
    const std::size_t count = (total + size - 1) / size;
    Bytes message(size, 7);
    auto sender = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < count; ++i)
            if (!co_await p.offerer.send(message)) std::abort();
    };
    auto echo = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < count; ++i) {
            auto got = co_await p.answerer.next();
            if (!got || !*got) std::abort();
            if (!co_await p.answerer.send(**got)) std::abort();
        }
    };
    auto receiver = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < count; ++i) {
            auto got = co_await p.offerer.next();
            if (!got || !*got || (*got)->size() != size) std::abort();
        }
    };
    auto fail = [](std::exception_ptr e) {
        if (e) std::abort();
    };
    asio::co_spawn(io, sender(), fail);
    asio::co_spawn(io, echo(), fail);
    asio::co_spawn(io, receiver(), fail);
    io.run();
}

// ---- the bare stack

struct BareSide {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> candidates;
    std::shared_ptr<webrtc::stack::DataChannel> channel;
    bool open = false;
    std::shared_ptr<webrtc::stack::PeerConnection> peer;

    void wakeups() {
        channel->set_wakeups([this] { changed.notify_all(); }, [this] { changed.notify_all(); });
    }
    void send(std::span<const std::uint8_t> m) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] {
            auto b = channel->buffered_amount();
            return b == 0 || b + m.size() <= kSendHighWater;
        });
        guard.unlock();
        if (!channel->send(m)) std::abort();
    }
    Bytes receive() {
        std::unique_lock guard(lock);
        while (true) {
            auto r = channel->pop();
            if (r.message) return std::move(*r.message);
            if (r.ended || r.error) std::abort();
            changed.wait_for(guard, std::chrono::milliseconds(50));
        }
    }
};

template <class T>
T wait_stack(std::function<void(std::function<void(T)>)> start) {
    std::promise<T> p;
    start([&](T v) { p.set_value(std::move(v)); });
    return p.get_future().get();
}

struct BarePair {
    std::unique_ptr<BareSide> offerer = std::make_unique<BareSide>();
    std::unique_ptr<BareSide> answerer = std::make_unique<BareSide>();
    ~BarePair() {
        for (auto* s : {offerer.get(), answerer.get()})
            if (s->peer) (void)s->peer->close();
    }
};

std::unique_ptr<BarePair> bare_pair() {
    auto* factory = webrtc::stack_factory_for_test();
    if (!factory) std::abort();
    auto pair = std::make_unique<BarePair>();
    auto make = [&](BareSide& side, bool answering) {
        webrtc::stack::PeerEvents events;
        events.on_ice_candidate = [&side](std::optional<Result<std::string>> c) {
            if (!c || !*c) return;
            std::lock_guard guard(side.lock);
            side.candidates.push_back(c->value());
        };
        if (answering)
            events.on_data_channel = [&side](std::shared_ptr<webrtc::stack::DataChannel> ch) {
                std::lock_guard guard(side.lock);
                side.channel = ch;
                side.changed.notify_all();
            };
        webrtc::stack::PeerConfig config;
        config.ice_servers = {{{"stun:127.0.0.1:9"}, "", ""}};
        auto peer = factory->create_peer_connection(config, std::move(events));
        if (!peer) std::abort();
        side.peer = std::move(peer.value());
    };
    make(*pair->offerer, false);
    make(*pair->answerer, true);
    auto channel = pair->offerer->peer->create_data_channel("bootstrap");
    if (!channel) std::abort();
    pair->offerer->channel = channel.value();

    using webrtc::SessionDescription;
    auto offer = wait_stack<Result<SessionDescription>>(
        [&](auto done) { pair->offerer->peer->create_offer(done); });
    if (!wait_stack<Status>(
            [&](auto done) { pair->offerer->peer->set_local_description(*offer, done); }))
        std::abort();
    if (!wait_stack<Status>(
            [&](auto done) { pair->answerer->peer->set_remote_description(*offer, done); }))
        std::abort();
    auto answer = wait_stack<Result<SessionDescription>>(
        [&](auto done) { pair->answerer->peer->create_answer(done); });
    if (!wait_stack<Status>(
            [&](auto done) { pair->answerer->peer->set_local_description(*answer, done); }))
        std::abort();
    if (!wait_stack<Status>(
            [&](auto done) { pair->offerer->peer->set_remote_description(*answer, done); }))
        std::abort();

    // candidates, until the answerer's side of the channel arrives open
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        for (auto [from, to] : {std::pair{pair->offerer.get(), pair->answerer.get()},
                                std::pair{pair->answerer.get(), pair->offerer.get()}}) {
            std::vector<std::string> taken;
            {
                std::lock_guard guard(from->lock);
                taken.swap(from->candidates);
            }
            for (const auto& c : taken) (void)to->peer->add_ice_candidate(c);
        }
        {
            std::lock_guard guard(pair->answerer->lock);
            if (pair->answerer->channel && pair->answerer->channel->is_open()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!pair->answerer->channel) std::abort();
    pair->offerer->wakeups();
    pair->answerer->wakeups();
    Bytes hello{1};
    pair->offerer->send(hello);
    (void)pair->answerer->receive();
    return pair;
}

void bare_echo(BarePair& p, std::size_t size, std::size_t total) {
    const std::size_t count = (total + size - 1) / size;
    Bytes message(size, 7);
    std::thread echo([&] {
        for (std::size_t i = 0; i < count; ++i) p.answerer->send(p.answerer->receive());
    });
    std::thread sender([&] {
        for (std::size_t i = 0; i < count; ++i) p.offerer->send(message);
    });
    for (std::size_t i = 0; i < count; ++i)
        if (p.offerer->receive().size() != size) std::abort();
    sender.join();
    echo.join();
}

// ---- benchmarks

void BM_ConnectOurs(benchmark::State& state) {
    setup_once();
    for (auto _ : state) {
        auto start = Clock::now();
        auto p = our_pair();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
void BM_ConnectBare(benchmark::State& state) {
    setup_once();
    for (auto _ : state) {
        auto start = Clock::now();
        auto p = bare_pair();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void BM_EchoOurs(benchmark::State& state) {
    setup_once();
    auto p = our_pair();
    for (auto _ : state) our_echo(p, static_cast<std::size_t>(state.range(0)), kEchoBytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEchoBytes));
}
void BM_EchoBare(benchmark::State& state) {
    setup_once();
    auto p = bare_pair();
    for (auto _ : state) bare_echo(*p, static_cast<std::size_t>(state.range(0)), kEchoBytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEchoBytes));
}

// Resident memory after 100 cycles against after the first 10 (the stack's one-time costs).
template <bool kOurs>
void BM_Cycles(benchmark::State& state) {
    setup_once();
    long warm = 0, after = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            if (kOurs) {
                auto p = our_pair();
            } else {
                auto p = bare_pair();
            }
            if (i == 9) warm = rss_kib();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // closes finish
        after = rss_kib();
    }
    state.counters["rss_after_10_kib"] = static_cast<double>(warm);
    state.counters["rss_after_100_kib"] = static_cast<double>(after);
}

BENCHMARK(BM_ConnectOurs)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectBare)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoOurs)
    ->Arg(16384)
    ->Arg(60000)
    ->Arg(1 << 20)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoBare)
    ->Arg(16384)
    ->Arg(60000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cycles<true>)->Name("BM_CyclesOurs")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cycles<false>)->Name("BM_CyclesBare")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
