// The socket client: target texts, the choice of carrier, and TCP connections made directly
// or through loopback SOCKS5 and HTTP proxies configured as forced options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/framed_peer.hpp"
#include "support/loopback_server.hpp"
#include "support/proxy_servers.hpp"
#include "support/test_resolver.hpp"
#include "support/ws_server.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/socket_client/socket_client.hpp"

namespace zel_common {
namespace {

namespace asio = boost::asio;
using lumavane::test::bytes_of;
using lumavane::test::Conn;
using lumavane::test::LoopbackServer;
using lumavane::test::PeerListener;
using lumavane::test::run_coro;
using Clock = std::chrono::steady_clock;

TEST(SocketClientTextTest, Ipv6Pattern) {
    struct Case {
        const char* text;
        bool matches;
    } cases[] = {
        {"2001:db8::1", true},
        {"fe80:0:0:0:0:0:0:1", true},
        {"[2001:db8::1]:21116", true},
        {"::1", false},
        {"fe80::", false},
        {"[::1]:21116", false},
        {"[2001:db8::1]", false},
        {"fe80::1%eth0", false},
        {"::ffff:1.2.3.4", false},
        {"server1:21116", false},
        {"1.2.3.4:80", false},
        {"[2001:db8::1]:", false},
        {"abcd1:1", false},
        {"", false},
        {"dead:443", true},
        {"a::b", true},
        {"A:f:0", true},
        {"a:::b", false},
        {":a:b", false},
        {"a:b:", false},
        {"g:1", false},
        {"a:b ", false},
        {"a:b\n", false},
        {"[a:b]:0", true},
        {"[dead:beef::1]:65536", true},  // the pattern reads no port range
        {"[a:b]", false},
        {"[a:b]:1x", false},
        {"[a:b]x:1", false},
        {"[a:b]]:1", false},
        {"[a:b]:[1", false},
        {"[]:1", false},
        {"[a]:1", false},
        {"[a:b]:\xd9\xa1", false},  // a digit of another script
        {"[a:b]:-1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_ipv6(c.text), c.matches) << c.text;
}

TEST(SocketClientTextTest, LongTextsAreMatchedWithoutRecursion) {
    std::string run;
    while (run.size() < 40000) run += "1:";
    EXPECT_TRUE(looks_like_ipv6(run + "1"));
    EXPECT_FALSE(looks_like_ipv6(run));
    EXPECT_TRUE(looks_like_ipv6("[" + run + "1]:21116"));
    EXPECT_FALSE(looks_like_ipv6("[" + run + "1]:21116x"));
    EXPECT_EQ(format_ipv6_target(run + "1", 21116), "[" + run + "1]:21116");
    EXPECT_EQ(offset_port("[" + run + "1]:21116", -1), "[" + run + "1]:21115");
}

TEST(SocketClientTextTest, DefaultPorts) {
    struct Case {
        const char* host;
        std::int32_t port;
        const char* expected;
    } cases[] = {
        {"2001:db8::1", 21116, "[2001:db8::1]:21116"},
        {"[2001:db8::1]:443", 21116, "[2001:db8::1]:443"},
        {"server1", 21116, "server1:21116"},
        {"server1:80", 21116, "server1:80"},
        {"::1", 21116, "::1"},
        {"[2001:db8::1]", 21116, "[2001:db8::1]"},
        {"server1", -5, "server1:-5"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_ipv6_target(c.host, c.port), c.expected) << c.host;
}

TEST(SocketClientTextTest, PortOffsets) {
    struct Case {
        const char* host;
        std::int32_t offset;
        const char* expected;
    } cases[] = {
        {"1.2.3.4:21116", -1, "1.2.3.4:21115"},
        {"server1:21116", -2, "server1:21114"},
        {"[2001:db8::1]:21116", -1, "[2001:db8::1]:21115"},
        {"server1:+7", -1, "server1:6"},
        {"server1:1", -2, "server1:-1"},
        {"server1:65535", 10, "server1:65545"},
        {"server1", -1, "server1"},
        {"server1:0", -1, "server1:0"},
        {"server1:-5", -1, "server1:-5"},
        {"server1:abc", -1, "server1:abc"},
        {"server1:", -1, "server1:"},
        {"server1:99999999999", -1, "server1:99999999999"},
        {"a:b:c", -1, "a:b:c"},
        {"2001:db8::1", -1, "2001:db8::1"},
        {"[::1]:21116", -1, "[::1]:21116"},
    };
    for (const auto& c : cases) EXPECT_EQ(offset_port(c.host, c.offset), c.expected) << c.host;
}

// A raw echo server: whatever arrives goes back.
LoopbackServer echo_server() {
    return LoopbackServer([](Conn& c) {
        char buf[4096];
        for (long n; (n = c.read(buf, sizeof buf)) > 0;)
            if (!c.write_all(buf, static_cast<std::size_t>(n))) return;
    });
}

class SocketClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/socket-client-test-XXXXXX";
        home_ = ::mkdtemp(tmpl);
        ::setenv("HOME", home_.c_str(), 1);
        config::reset_config_stores_for_test();
    }
    void TearDown() override {
        config::reset_config_stores_for_test();
        std::filesystem::remove_all(home_);
    }
    static void force(const char* key, std::string value) {
        config::insert_option(config::OVERRIDE_OPTIONS, key, std::move(value));
    }

    // Opens `target`, then sends one frame and reads it back through the echo server.
    struct Outcome {
        std::string error;  // of the open, or of the round trip
        std::string echoed;
        tcp::endpoint local;
        bool over_tcp = false;
    };
    static Outcome round_trip(std::string target, std::optional<tcp::endpoint> local = std::nullopt,
                              bool transport = true) {
        Outcome out;
        run_coro([](std::string target, std::optional<tcp::endpoint> local, bool transport,
                    Outcome& out) -> asio::awaitable<void> {
            // One co_await per statement: g++ 12 mishandles co_await in both arms of ?:.
            std::optional<Result<TransportStream>> opened;
            if (transport)
                opened.emplace(co_await open_transport(target, 5000));
            else
                opened.emplace(co_await open_tcp_connection(target, local, 5000));
            auto& r = *opened;
            if (!r) {
                out.error = r.error().full();
                co_return;
            }
            out.over_tcp = r->is_tcp();
            out.local = r->local_addr();
            const Bytes ping = bytes_of("ping");
            Status sent = co_await r->send_bytes(ping);
            if (!sent) {
                out.error = "send: " + sent.error().full();
                co_return;
            }
            auto got = co_await r->next_timeout(5000);
            if (!got || !got.value()) {
                out.error = got ? "no reply" : "next: " + got.error().message;
                co_return;
            }
            out.echoed.assign(got.value()->begin(), got.value()->end());
        }(std::move(target), local, transport, out));
        return out;
    }

    std::string home_;
};

TEST_F(SocketClientTest, TheTargetChoosesTheCarrier) {
    struct Case {
        const char* target;
        bool allow_websocket;
        const char* error;
    } cases[] = {
        {"webrtc://eyJ0eXBlIjoib2ZmZXIifQ==", true, "missing field `sdp` at line 1 column 16"},
        {"webrtc://!", false, "Failed to decode Base64 SDP"},
        // A WebSocket URL goes over WebSocket whatever the option says, and a failure there
        // is not retried over TCP.
        {"ws://127.0.0.1:1/ws/id", false, "WebSocket error: Connection refused"},
        {"wss://127.0.0.1:1/ws/id", false, "WebSocket error: Connection refused"},
        {"WEBRTC://abc", true, "invalid port value"},  // no WebRTC endpoint: taken as host:port
        {"server1", false, "invalid socket address"},
        {"127.0.0.1:65536", false, "invalid port value"},
        {"server1:", false, "invalid port value"},
    };
    for (const auto& c : cases) {
        config::reset_config_stores_for_test();
        if (c.allow_websocket) force("allow-websocket", "Y");
        EXPECT_EQ(round_trip(c.target).error, c.error) << c.target;
    }
}

TEST_F(SocketClientTest, DirectConnections) {
    auto echo = echo_server();
    std::string port = std::to_string(echo.port());

    auto plain = round_trip("127.0.0.1:" + port);
    EXPECT_EQ(plain.error, "");
    EXPECT_EQ(plain.echoed, "ping");
    EXPECT_TRUE(plain.over_tcp);
    EXPECT_TRUE(plain.local.address().is_v4());
    EXPECT_NE(plain.local.port(), 0);

    // The name may give ::1 first, where nothing listens; the next address is tried.
    auto named = round_trip("localhost:" + port);
    EXPECT_EQ(named.error, "");
    EXPECT_EQ(named.echoed, "ping");

    auto bound = round_trip("127.0.0.1:" + port,
                            tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false);
    EXPECT_EQ(bound.echoed, "ping");

    LoopbackServer v6(
        [](Conn& c) {
            char buf[64];
            long n = c.read(buf, sizeof buf);
            if (n > 0) c.write_all(buf, static_cast<std::size_t>(n));
        },
        std::nullopt, /*ipv6=*/true);
    auto over_v6 = round_trip("[::1]:" + std::to_string(v6.port()));
    EXPECT_EQ(over_v6.echoed, "ping");
    EXPECT_TRUE(over_v6.local.address().is_v6());
}

TEST_F(SocketClientTest, ADirectFailureNamesTheTargetAsWritten) {
    std::uint16_t closed;
    {
        auto gone = echo_server();
        closed = gone.port();
    }
    for (std::string target :
         {"127.0.0.1:" + std::to_string(closed), "localhost:" + std::to_string(closed)})
        EXPECT_EQ(round_trip(target).error, "Failed to connect to " + target);
}

TEST_F(SocketClientTest, Socks5ProxyRoad) {
    auto echo = echo_server();
    std::string target = "127.0.0.1:" + std::to_string(echo.port());

    lumavane::test::Socks5Proxy open;
    force("proxy-url", "socks5://127.0.0.1:" + std::to_string(open.port()));
    auto through = round_trip(target);
    EXPECT_EQ(through.error, "");
    EXPECT_EQ(through.echoed, "ping");
    EXPECT_NE(through.local.port(), 0);
    EXPECT_EQ(open.targets(), std::vector<std::string>{target});
    EXPECT_EQ(round_trip("server1").error,
              "Target parse error: Target address is invalid: invalid address format");

    // The setting's credentials replace those of the URL, but only when both are set.
    lumavane::test::Socks5Proxy guarded(lumavane::test::ProxyCredentials{"user", "secret"});
    config::reset_config_stores_for_test();
    force("proxy-url", "socks5://wrong:wrong@127.0.0.1:" + std::to_string(guarded.port()));
    force("proxy-username", "user");
    force("proxy-password", "secret");
    EXPECT_EQ(round_trip(target).echoed, "ping");
    EXPECT_EQ(guarded.tunnels(), 1);

    config::reset_config_stores_for_test();
    force("proxy-url", "socks5://127.0.0.1:" + std::to_string(guarded.port()));
    force("proxy-username", "user");
    EXPECT_NE(round_trip(target).error, "");
    EXPECT_EQ(guarded.offered_methods().back(), "00");
    EXPECT_EQ(guarded.tunnels(), 1);
}

TEST_F(SocketClientTest, HttpProxyRoad) {
    auto echo = echo_server();
    std::string target = "127.0.0.1:" + std::to_string(echo.port());
    lumavane::test::HttpConnectProxy proxy(lumavane::test::ProxyCredentials{"user", "secret"});
    force("proxy-url", "http://127.0.0.1:" + std::to_string(proxy.port()));
    force("proxy-username", "user");
    force("proxy-password", "secret");
    auto through = round_trip(target, std::nullopt, false);
    EXPECT_EQ(through.error, "");
    EXPECT_EQ(through.echoed, "ping");
    ASSERT_EQ(proxy.request_headers().size(), 1u);
    EXPECT_TRUE(proxy.request_headers()[0].starts_with("CONNECT " + target + " HTTP/1.1\r\n"))
        << proxy.request_headers()[0];

    config::reset_config_stores_for_test();
    force("proxy-url", "ftp://127.0.0.1:21");
    EXPECT_NE(round_trip(target).error, "");
    EXPECT_EQ(proxy.accepted(), 1);
}

tcp::endpoint loopback(std::uint16_t port);

// With "allow-websocket" at "Y" a host:port target travels over WebSocket to the port above it:
// two above a relay's port, and for the rendezvous server two above its first port from either
// of its two ports.
TEST_F(SocketClientTest, AllowWebSocketCarriesTargetsToTheMappedPort) {
    lumavane::test::WsServer server;
    auto below = [&server](int by) { return "127.0.0.1:" + std::to_string(server.port() - by); };
    force("allow-websocket", "Y");
    auto relay = round_trip(below(2));
    EXPECT_EQ(relay.error, "");
    EXPECT_EQ(relay.echoed, "ping");
    EXPECT_FALSE(relay.over_tcp);
    EXPECT_EQ(relay.local, loopback(server.port())) << "the WebSocket carrier reports its peer";

    force("custom-rendezvous-server", below(2));
    EXPECT_EQ(round_trip(below(2)).echoed, "ping");
    EXPECT_EQ(round_trip(below(3)).echoed, "ping");
    EXPECT_EQ(server.accepted(), 3);
    for (const auto& request : server.events_of("request"))
        EXPECT_TRUE(
            request.starts_with(R"({"event":"request","path":"/","headers":[["Host","127.0.0.1:)" +
                                std::to_string(server.port()) + "\"]"))
            << request;

    // Without the option the same target is a TCP connection to its own port.
    config::reset_config_stores_for_test();
    auto echo = echo_server();
    auto tcp = round_trip("127.0.0.1:" + std::to_string(echo.port()));
    EXPECT_TRUE(tcp.over_tcp);
    EXPECT_EQ(tcp.echoed, "ping");
}

tcp::endpoint loopback(std::uint16_t port) {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

TEST_F(SocketClientTest, ADirectConnectTriesEachResolvedAddressInTurn) {
    auto echo = echo_server();
    std::uint16_t closed;
    {
        auto gone = echo_server();
        closed = gone.port();
    }
    lumavane::test::TestResolver resolver({
        {"two.test", Addresses{loopback(closed), loopback(echo.port())}},
        {"dead.test", Addresses{loopback(closed), loopback(closed)}},
        {"none.test", Addresses{}},
    });

    auto second = round_trip("two.test:7");
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(second.echoed, "ping");
    EXPECT_EQ(echo.accepted(), 1);
    EXPECT_EQ(round_trip("dead.test:7").error, "Failed to connect to dead.test:7");
    EXPECT_EQ(round_trip("none.test:+7").error, "Failed to connect to none.test:+7");
    EXPECT_EQ(round_trip("bad.test:7").error,
              "failed to lookup address information: Name or service not known");
    EXPECT_EQ(resolver.asked(),
              (std::vector<std::string>{"two.test:7", "dead.test:7", "none.test:7", "bad.test:7"}));
}

TEST_F(SocketClientTest, AHungLookupHoldsBackNoOtherConnect) {
    auto echo = echo_server();
    lumavane::test::TestResolver resolver({{"good.test", Addresses{loopback(echo.port())}}});
    struct Outcomes {
        std::vector<std::string> hung;
        std::string good;
        Clock::duration good_took{};
    } out;
    run_coro([](Outcomes& out) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // More hung look-ups than a small fixed pool would have threads.
        for (int i = 0; i < 4; ++i)
            asio::co_spawn(
                ex,
                [](Outcomes& out) -> asio::awaitable<void> {
                    auto r = co_await open_tcp_connection("hung.test:21116", std::nullopt, 400);
                    out.hung.push_back(r ? "connected" : r.error().full());
                }(out),
                asio::detached);
        auto start = Clock::now();
        auto r = co_await open_tcp_connection("good.test:21116", std::nullopt, 5000);
        out.good_took = Clock::now() - start;
        out.good = r ? "connected" : r.error().full();
    }(out));
    resolver.release();
    EXPECT_EQ(out.good, "connected");
    EXPECT_LT(out.good_took, std::chrono::seconds(2));
    EXPECT_EQ(out.hung, std::vector<std::string>(4, "deadline has elapsed"));
}

}  // namespace
}  // namespace zel_common
