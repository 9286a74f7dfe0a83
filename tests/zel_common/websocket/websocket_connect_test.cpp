// Opening WebSocket transports against a real WebSocket server: the opening request, the
// attempt chain over the TLS kinds with "allow-insecure-tls-fallback" off and on, what the TLS
// kind cache holds afterwards, the answers that end a connect, and its deadline.
#include <sodium.h>

#include "ws_fixture.hpp"

namespace zel_common::testing {
namespace {

using Clock = std::chrono::steady_clock;
using log::Level;

// Opens real connections to a test server and compares three views of each: the outcome the caller
// gets, what the server saw, and what was logged or put in the TLS kind cache. Each connect runs
// to its end in a coroutine and, when it succeeds, must also carry one message there and back. The
// cache and the configuration outlive a single connect, so tests that loop over TLS cases clear or
// seed the cache before each case. A kind left over from an earlier case would cut the attempt
// chain down to one attempt.
struct Outcome {
    std::string error;  // empty: connected, and a message went there and back
    tcp::endpoint addr;
    Clock::duration took{};
};

Outcome connect_to(std::string url, std::uint64_t timeout_ms = 5000) {
    Outcome out;
    // The inputs are parameters and not captures, so they live in the coroutine's own frame. Only
    // out is a reference; it stays valid because run_coro finishes before connect_to returns it.
    run_coro([](std::string url, std::uint64_t timeout_ms, Outcome& out) -> asio::awaitable<void> {
        auto start = Clock::now();
        auto r = co_await WebSocketTransport::connect(url, timeout_ms);
        // The time is taken before the echo, so it covers the connect alone.
        out.took = Clock::now() - start;
        if (!r) {
            out.error = r.error().full();
            co_return;
        }
        out.addr = r->addr();
        EXPECT_EQ(r->send_timeout(), timeout_ms);
        Status sent = co_await r->send(text_bytes("hello"));
        // The echo has its own 5 s, whatever time-out the connect was given.
        auto got = co_await r->next_timeout(5000);
        if (!sent || describe(got) != "hello") out.error = "no echo: " + describe(got);
    }(std::move(url), timeout_ms, out));
    return out;
}

using WebSocketConnectTest = WebSocketTest;

TEST_F(WebSocketConnectTest, TheOpeningRequestCarriesExactlyTheProtocolsHeaders) {
    WsServer server;
    std::string port = std::to_string(server.port());
    auto plain = connect_to("ws://127.0.0.1:" + port + "/ws/id?x=1#part");
    EXPECT_EQ(plain.error, "");
    EXPECT_EQ(plain.addr, tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    // No path in the URL gives "/", and the user and password show up in no header: the comparison
    // below leaves no room for another one.
    EXPECT_EQ(connect_to("ws://user:secret@127.0.0.1:" + port).error, "");

    auto requests = server.events_of("request");
    ASSERT_EQ(requests.size(), 2u);
    struct Expected {
        std::string path, host;
    } expected[] = {{"/ws/id?x=1", "127.0.0.1:" + port}, {"/", "127.0.0.1:" + port}};
    for (std::size_t i = 0; i < 2; ++i) {
        // The headers are compared as one piece of text, so their order counts too. The key is the
        // last of them, as the closing brackets must follow it directly.
        const std::string head = R"({"event":"request","path":")" + expected[i].path +
                                 R"(","headers":[["Host",")" + expected[i].host +
                                 R"("],["Connection","Upgrade"],["Upgrade","websocket"],)"
                                 R"(["Sec-WebSocket-Version","13"],["Sec-WebSocket-Key",")";
        ASSERT_TRUE(requests[i].starts_with(head)) << requests[i];
        std::string key = requests[i].substr(head.size());
        ASSERT_TRUE(key.ends_with("\"]]}")) << requests[i];
        // Cuts the four closing characters, a quote, two brackets and a brace, and leaves the bare
        // base64 text.
        key.resize(key.size() - 4);
        // Twice the size of a right key, so that one that is somewhat too long still decodes and
        // is caught by the length check below.
        unsigned char raw[32];
        std::size_t raw_len = 0;
        ASSERT_EQ(sodium_base642bin(raw, sizeof raw, key.data(), key.size(), nullptr, &raw_len,
                                    nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        EXPECT_EQ(raw_len, 16u) << "a key of 16 random bytes";
    }
    // 16 bytes make 24 base64 characters; with the 4 closing characters that is 28. The other 2 of
    // the 30 are the same comma and quote in both requests, so a difference can only lie in the
    // key.
    EXPECT_NE(requests[0].substr(requests[0].size() - 30),
              requests[1].substr(requests[1].size() - 30))
        << "a fresh key per request";
    // A "ws://" URL is never a key of the TLS kind cache.
    EXPECT_EQ(tls::cached_tls_kind("wss://127.0.0.1:" + port), std::nullopt);
}

TEST_F(WebSocketConnectTest, NamesAreLookedUpAndEachAddressTried) {
    WsServer server;
    // "localhost" may give ::1 first, where nothing listens; the next address is tried.
    EXPECT_EQ(connect_to("ws://localhost:" + std::to_string(server.port())).error, "");
    auto requests = server.events_of("request");
    ASSERT_EQ(requests.size(), 1u);
    // The Host header keeps the name from the URL, not the address it was resolved to.
    EXPECT_NE(requests[0].find(R"(["Host","localhost:)" + std::to_string(server.port()) + "\"]"),
              std::string::npos);
}

TEST_F(WebSocketConnectTest, IpV6Literals) {
    WsServerOptions v6;
    v6.ipv6 = true;
    WsServer server(v6);
    auto out = connect_to(server.url("/ws/relay"));
    EXPECT_EQ(out.error, "");
    // The address has no brackets here, while the Host header below needs them to set the address
    // apart from the port.
    EXPECT_EQ(out.addr, tcp::endpoint(asio::ip::make_address("::1"), server.port()));
    auto requests = server.events_of("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with(
        R"({"event":"request","path":"/ws/relay","headers":[["Host","[::1]:)" +
        std::to_string(server.port()) + "\"]"))
        << requests[0];
}

// A platform TLS client that cannot be set up ends the connect at once: no fallback, no line.
TEST_F(WebSocketConnectTest, APlatformTlsClientThatCannotBeSetUp) {
    allow_insecure();
    WsServer server(trusted());
    // The cached kind makes the platform client the one to be set up, and the broken certificate
    // text then makes that set-up fail. With the insecure fallback allowed, a further attempt
    // would have been possible, so its absence means something.
    tls::upsert_tls_cache(server.url(), TlsType::PlatformTls, false);
    tls::set_extra_trust_anchors(TlsType::PlatformTls,
                                 "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    log::CaptureSink capture;
    auto out = connect_to(server.url());
    EXPECT_NE(out.error, "");
    EXPECT_FALSE(out.error.starts_with("WebSocket")) << out.error;
    EXPECT_TRUE(capture.records_for("zel_common::websocket").empty());
}

// Each road of the attempt chain: what is tried, what answers, what the cache learns.
TEST_F(WebSocketConnectTest, AttemptChainRoads) {
    enum class Server { Trusted, SelfSigned, WeakKey, Legacy, LegacySelfSigned };
    auto options = [](Server s) {
        switch (s) {
            case Server::Trusted:
                return trusted();
            case Server::SelfSigned:
                return self_signed();
            case Server::WeakKey:
                return weak_key();
            case Server::Legacy:
                return legacy(true);
            case Server::LegacySelfSigned:
                return legacy(false);
        }
        // Every enumerator returns above; this covers the path the language still allows past the
        // switch.
        return trusted();
    };
    constexpr Level W = Level::Warn, E = Level::Error;
    const auto builtin = TlsType::BuiltinTls, platform = TlsType::PlatformTls;
    // With the fallback on, the chain is BuiltinTls, BuiltinTls accepting invalid certificates,
    // PlatformTls, PlatformTls accepting invalid certificates. With it off, only the first and
    // third are tried. So "legacy TLS, fallback on" fails twice over BuiltinTls and connects at
    // the third attempt, with a kind cached as PlatformTls and strict.
    struct Road {
        const char* name;
        Server server;
        bool insecure_fallback;
        int attempts;
        std::optional<TlsType> cached_kind;  // none: the connect fails
        bool cached_accept_invalid;
        // One warning for each step to the next attempt, and one error if the last one fails. Four
        // attempts that end well give three warnings; two that both fail give a warning and an
        // error.
        std::vector<Level> lines;  // of zel_common::websocket, in order
    } roads[] = {
        {"trusted", Server::Trusted, false, 1, builtin, false, {}},
        {"trusted, fallback on", Server::Trusted, true, 1, builtin, false, {}},
        {"self-signed", Server::SelfSigned, false, 2, std::nullopt, false, {W, E}},
        {"self-signed, fallback on", Server::SelfSigned, true, 2, builtin, true, {W}},
        {"weak key", Server::WeakKey, false, 2, platform, false, {W}},
        {"legacy TLS, fallback on", Server::Legacy, true, 3, platform, false, {W, W}},
        {"legacy self-signed, fallback on",
         Server::LegacySelfSigned,
         true,
         4,
         platform,
         true,
         {W, W, W}},
        {"legacy self-signed", Server::LegacySelfSigned, false, 2, std::nullopt, false, {W, E}},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        // Both are cleared for each road, as the option picks the length of the chain and a cached
        // kind would replace it.
        config::reset_config_stores_for_test();
        tls::reset_tls_type_cache();
        if (road.insecure_fallback) allow_insecure();
        WsServer server(options(road.server));
        log::CaptureSink capture;
        std::string url = server.url("/ws/relay");
        auto out = connect_to(url);
        EXPECT_EQ(server.accepted(), road.attempts);
        EXPECT_EQ(out.error.empty(), road.cached_kind.has_value()) << out.error;
        EXPECT_EQ(tls::cached_tls_kind(url), road.cached_kind);
        // The same host and port without the path; the kind learned from the full URL must be
        // found under it as well.
        auto host_key = "wss://127.0.0.1:" + std::to_string(server.port());
        if (road.cached_kind) {
            EXPECT_EQ(tls::cached_tls_kind(host_key), road.cached_kind) << "keyed by the host";
            if (road.insecure_fallback) {
                EXPECT_EQ(tls::cached_tls_accept_invalid(url), road.cached_accept_invalid);
            }
        }
        auto records = capture.records_for("zel_common::websocket");
        std::vector<Level> levels;
        for (const auto& r : records) levels.push_back(r.level);
        EXPECT_EQ(levels, road.lines);
        for (const auto& r : records)
            EXPECT_TRUE(r.message.find(", " + url + ", ") != std::string::npos ||
                        r.message.find(": " + url + ", ") != std::string::npos)
                << r.message;
        if (!road.cached_kind) {
            EXPECT_TRUE(out.error.starts_with("WebSocket error: ")) << out.error;
            // The error line names the kind tried last, so it is PlatformTls even though
            // BuiltinTls failed first.
            EXPECT_TRUE(records.back().message.starts_with(
                "WebSocket connection failed with tls_type PlatformTls: " + url + ", Tls(\""))
                << records.back().message;
        }

        // Once a kind is cached, one attempt with it.
        if (road.cached_kind) {
            EXPECT_EQ(connect_to(url).error, "");
            EXPECT_EQ(server.accepted(), road.attempts + 1);
            // The capture is still the one from the first connect, so an equal count means that
            // the second connect logged nothing.
            EXPECT_EQ(capture.records_for("zel_common::websocket").size(), records.size());
        }
    }
}

TEST_F(WebSocketConnectTest, FallbackWarningsNameTheirRoad) {
    allow_insecure();
    // This server takes all four attempts, so each of the three steps between them leaves its
    // warning. Invalid certificates are accepted within a kind before the next kind is tried.
    WsServer server(legacy(false));
    log::CaptureSink capture;
    std::string url = server.url();
    EXPECT_EQ(connect_to(url).error, "");
    auto records = capture.records_for("zel_common::websocket");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(
        records[0].message.starts_with("WebSocket connection over BuiltinTls failed, retrying "
                                       "with invalid certificates accepted: " +
                                       url + ", Tls(\""))
        << records[0].message;
    EXPECT_TRUE(records[1].message.starts_with(
        "WebSocket connection over BuiltinTls failed, falling back to PlatformTls: " + url +
        ", Tls(\""))
        << records[1].message;
    EXPECT_TRUE(
        records[2].message.starts_with("WebSocket connection over PlatformTls failed, retrying "
                                       "with invalid certificates accepted: " +
                                       url + ", Tls(\""))
        << records[2].message;
}

TEST_F(WebSocketConnectTest, ACachedKindIsTheOnlyAttempt) {
    // The fallback is on, yet the cached flag decides: a cached strict kind fails against the
    // self-signed server and is not retried with invalid certificates accepted.
    allow_insecure();
    WsServer server(self_signed());
    std::string url = server.url();
    struct Case {
        TlsType kind;
        bool accept_invalid;
        bool connects;
        const char* kind_name;
    } cases[] = {
        {TlsType::BuiltinTls, true, true, "BuiltinTls"},
        {TlsType::PlatformTls, true, true, "PlatformTls"},
        {TlsType::BuiltinTls, false, false, "BuiltinTls"},
        {TlsType::PlatformTls, false, false, "PlatformTls"},
        {TlsType::Plain, false, false, "Plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind_name);
        tls::reset_tls_type_cache();
        tls::upsert_tls_cache(url, c.kind, c.accept_invalid);
        log::CaptureSink capture;
        // One server serves every case, so its count is compared with the one before.
        int before = server.accepted();
        auto out = connect_to(url);
        EXPECT_EQ(out.error.empty(), c.connects) << out.error;
        // Plain refuses a "wss://" URL before connecting.
        EXPECT_EQ(server.accepted() - before, c.kind == TlsType::Plain ? 0 : 1);
        auto records = capture.records_for("zel_common::websocket");
        if (c.connects) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, Level::Error);
        EXPECT_TRUE(records[0].message.starts_with(
            std::string("WebSocket connection failed with tls_type ") + c.kind_name + ": " + url +
            ", "))
            << records[0].message;
        // The entry stays as it was seeded: a failed connect neither removes it nor turns it into
        // another kind.
        EXPECT_EQ(tls::cached_tls_kind(url), c.kind) << "a failure records nothing";
    }
}

TEST_F(WebSocketConnectTest, ARedirectSaysTheServerMayNotSupportWebSocket) {
    const std::string script = R"([["answer", 301]])";
    const std::string cause = "the server answered the opening request with 301 Moved Permanently";
    WsServer plain({}, script);
    log::CaptureSink capture;
    EXPECT_EQ(connect_to(plain.url("/ws/id")).error,
              "WebSocket connection failed (" + cause + "). The server may not support WebSocket.");
    EXPECT_EQ(plain.accepted(), 1);
    ASSERT_EQ(capture.records_for("zel_common::websocket").size(), 1u);
    EXPECT_EQ(capture.records_for("zel_common::websocket")[0].message,
              "WebSocket connection failed with tls_type Plain: " + plain.url("/ws/id") +
                  ", Http(\"" + cause + "\")");

    // Over TLS with the fallback on, every attempt gets the same answer.
    allow_insecure();
    WsServer secure(trusted(), script);
    auto out = connect_to(secure.url());
    // An HTTP answer does not cut the chain short: both kinds are tried, each strict and then
    // accepting invalid certificates.
    EXPECT_EQ(secure.accepted(), 4);
    EXPECT_EQ(out.error,
              "WebSocket connection failed (" + cause + "). The server may not support WebSocket.");
    // The TLS handshakes went through, but a kind is learned only from a connect that succeeds as
    // a whole.
    EXPECT_EQ(tls::cached_tls_kind(secure.url()), std::nullopt);

    // Other refusals are WebSocket errors.
    WsServer forbidden({}, R"([["answer", 403]])");
    EXPECT_EQ(connect_to(forbidden.url()).error,
              "WebSocket error: the server answered the opening request with 403 Forbidden");
}

TEST_F(WebSocketConnectTest, TheDeadlineEndsTheWholeConnect) {
    // Further attempts are allowed here, so the single accepted connection shows that the deadline
    // stops the chain as well as the attempt it is in.
    allow_insecure();
    struct Case {
        const char* name;
        WsServerOptions options;
        std::string script;
    } cases[] = {
        {"TCP accepted, never answered", WsServerOptions{.stall = true}, "[]"},
        {"TLS done, opening request never answered", trusted(), R"([["stall-handshake"]])"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls::reset_tls_type_cache();
        c.options.tls = c.options.stall ? std::nullopt : c.options.tls;
        WsServer server(c.options, c.script);
        log::CaptureSink capture;
        std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws/id";
        auto out = connect_to(url, 300);
        EXPECT_EQ(out.error, "deadline has elapsed");
        // 10 ms under the 300 ms deadline leaves room for timer rounding; the upper bound is wide
        // so that a slow machine does not fail the test.
        EXPECT_GE(out.took, std::chrono::milliseconds(290));
        EXPECT_LT(out.took, std::chrono::seconds(3));
        EXPECT_EQ(server.accepted(), 1) << "no fallback";
        EXPECT_TRUE(capture.records_for("zel_common::websocket").empty());
        EXPECT_EQ(tls::cached_tls_kind(url), std::nullopt);
    }
}

TEST_F(WebSocketConnectTest, FailuresWithoutAServer) {
    std::uint16_t closed;
    {
        // A server is started only to learn a free port and is gone at the end of the block, so
        // connecting to that port is refused.
        WsServer gone;
        closed = gone.port();
    }
    const std::string port = std::to_string(closed);
    struct Case {
        std::string url;
        std::string error;
        std::size_t lines;
    } cases[] = {
        {"ws://127.0.0.1:" + port, "WebSocket error: Connection refused", 1},
        {"wss://127.0.0.1:" + port, "WebSocket error: Connection refused", 2},
        // A URL that makes no request ends the connect at once, unlogged.
        {"ws://", "URL error: no host name in the URL", 0},
        {"ws://127.0.0.1:65537/ws/id", "URL error: invalid port", 0},
        {"ws://127.0.0.1:0/", "URL error: invalid port", 0},
        {"ws://[::1/", "URL error: ", 0},
    };
    for (const auto& c : cases) {
        log::CaptureSink capture;
        auto out = connect_to(c.url);
        // Only the start is compared, so the unclosed bracket row fixes the kind of error and not
        // its wording.
        EXPECT_TRUE(out.error.starts_with(c.error)) << c.url << ": " << out.error;
        EXPECT_EQ(capture.records_for("zel_common::websocket").size(), c.lines) << c.url;
    }
}

}  // namespace
}  // namespace zel_common::testing
