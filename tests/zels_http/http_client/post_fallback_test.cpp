// The JSON POST with TLS fallback: every attempt chain, with the insecure option on and off.
#include "common/http_tls_fallback.hpp"
#include "http_fixture.hpp"

namespace lumavane::zels_http::testing {
namespace {

using zel_common::tls::cached_tls_accept_invalid;
using zel_common::tls::cached_tls_kind;

// What the rendezvous client's direct path passes: the cached kind and flag.
zel_common::Result<HttpResponse> post(const std::string& url, std::string header = "") {
    return test::run_async(common::http_request_with_tls_fallback(
        url, url, R"({"a":1})", std::move(header), cached_tls_kind(url),
        cached_tls_accept_invalid(url), cached_tls_accept_invalid(url)));
}

// A TLS server that fails every handshake: it accepts and hangs up.
struct DeadTls {
    test::LoopbackServer server{[](test::Conn&) {}};
    std::string base() const { return "https://127.0.0.1:" + std::to_string(server.port()); }
};

using PostFallbackTest = HttpClientTest;

TEST_F(PostFallbackTest, OptionOffTriesBuiltinThenPlatformAndNeverAcceptsInvalid) {
    zel_common::log::CaptureSink capture;
    HttpsServer server(ok, self_signed());
    auto r = post(server.origin() + "/api/x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("error sending request for url"), std::string::npos)
        << r.error().full();
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(cached_tls_kind(server.origin()), std::nullopt);
    for (const auto& m : capture.messages())
        EXPECT_EQ(m.find("danger accept invalid cert"), std::string::npos) << m;
    EXPECT_EQ(capture.records_for("liblumavane::common").size(), 1u);
}

TEST_F(PostFallbackTest, OptionOnSelfSignedSucceedsOnTheSecondAttemptThenMakesOne) {
    allow_insecure(true);
    zel_common::log::CaptureSink capture;
    HttpsServer server(ok, self_signed());
    auto r = post(server.origin() + "/api/x");
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r.value().body, "hello");
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(cached_tls_kind(server.origin()), TlsType::BuiltinTls);
    EXPECT_EQ(cached_tls_accept_invalid(server.origin()), true);
    auto warnings = capture.records_for("liblumavane::common");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, zel_common::log::Level::Warn);
    EXPECT_TRUE(warnings[0].message.starts_with(
        "HTTP request failed: error sending request for url (https://127.0.0.1:"))
        << warnings[0].message;
    EXPECT_TRUE(warnings[0].message.ends_with(", try again, danger accept invalid cert"))
        << warnings[0].message;

    ASSERT_TRUE(post(server.origin() + "/api/y"));
    EXPECT_EQ(server.accepted(), 3) << "a cached kind and flag make one attempt";
}

TEST_F(PostFallbackTest, OptionOnAllFailingMakesFourAttempts) {
    allow_insecure(true);
    zel_common::log::CaptureSink capture;
    DeadTls dead;
    ASSERT_FALSE(post(dead.base() + "/api/x"));
    EXPECT_EQ(dead.server.accepted(), 4);
    auto warnings = capture.records_for("liblumavane::common");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_TRUE(warnings[0].message.ends_with("danger accept invalid cert"));
    EXPECT_TRUE(warnings[1].message.ends_with("try again with PlatformTls"));
    EXPECT_TRUE(warnings[2].message.ends_with("danger accept invalid cert"));
}

TEST_F(PostFallbackTest, PlatformOnlyHostIsRememberedAsPlatform) {
    HttpsServer server(ok, weak_key());
    ASSERT_TRUE(post(server.origin() + "/api/x"));
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(cached_tls_kind(server.origin()), TlsType::PlatformTls);
    EXPECT_EQ(cached_tls_accept_invalid(server.origin()), false);
}

TEST_F(PostFallbackTest, ErrorStatusIsSuccessAndHeadersFollowTheSplitRule) {
    HttpsServer server(
        [](const ReceivedRequest&) {
            return CannedResponse{500, {}, "boom"};
        },
        trusted());
    auto r = post(server.origin() + "/api/x", "X-Key: v");
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r.value().status, 500u);
    EXPECT_EQ(cached_tls_kind(server.origin()), TlsType::BuiltinTls);
    EXPECT_EQ(server.accepted(), 1);
    ASSERT_TRUE(post(server.origin() + "/api/x", "X-Two: a: b"));
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].body, R"({"a":1})");
    EXPECT_EQ(got[0].headers["content-type"], "application/json");
    EXPECT_EQ(got[0].headers["x-key"], "v");
    EXPECT_EQ(got[1].headers.count("x-two"), 0u);
}

std::atomic<int> g_minutes{0};
zel_common::ThrottledCounter::Clock::time_point fake_now() {
    static const auto start = zel_common::ThrottledCounter::Clock::now();
    return start + std::chrono::minutes(g_minutes.load());
}

// Heartbeat warnings go through one 600 s counter per line; other URLs log every time. Only
// this test touches the counters, so the first heartbeat failure reports and the later ones
// within the interval are silent, then summed into the next report.
TEST_F(PostFallbackTest, HeartbeatWarningsAreThrottled) {
    allow_insecure(true);
    common::set_fallback_clock_for_test(&fake_now);
    zel_common::log::CaptureSink capture;
    DeadTls dead;
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(post(dead.base() + "/api/heartbeat"));
    EXPECT_EQ(dead.server.accepted(), 12) << "throttling silences lines, not attempts";
    auto lines = capture.records_for("liblumavane::common");
    ASSERT_EQ(lines.size(), 2u) << "one report of each counter";
    EXPECT_TRUE(lines[0].message.ends_with("danger accept invalid cert"));
    EXPECT_TRUE(lines[1].message.ends_with("try again with PlatformTls"));
    capture.clear();
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(post(dead.base() + "/api/other"));
    EXPECT_EQ(capture.records_for("liblumavane::common").size(), 6u);

    capture.clear();
    g_minutes = 10;  // the interval has passed: the next report carries the silent ones too
    ASSERT_FALSE(post(dead.base() + "/api/heartbeat"));
    lines = capture.records_for("liblumavane::common");
    ASSERT_EQ(lines.size(), 2u);
    // Each POST ticks the accept-invalid counter twice (first and third attempt) and the
    // platform counter once: 5 and 2 silent ticks before, plus this one.
    EXPECT_TRUE(lines[0].message.ends_with("danger accept invalid cert (x6)")) << lines[0].message;
    EXPECT_TRUE(lines[1].message.ends_with("try again with PlatformTls (x3)")) << lines[1].message;
    common::set_fallback_clock_for_test(nullptr);
}

}  // namespace
}  // namespace lumavane::zels_http::testing
