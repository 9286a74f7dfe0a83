// The blocking client with its HEAD probe: each row of the fallback table.
#include "http_fixture.hpp"

namespace lumavane::zels_http::testing {
namespace {

using zel_common::tls::cached_tls_accept_invalid;
using zel_common::tls::cached_tls_kind;

using ProbeFallbackTest = HttpClientTest;

// Runs one row of the table against `server`, whose own URL fills both URL arguments. The result
// is the client that the fallback settled on.
std::shared_ptr<BlockingHttpClient> probe(const HttpsServer& server, TlsType kind, bool cached,
                                          std::optional<bool> accept_invalid,
                                          std::optional<bool> initial) {
    std::string url = server.origin() + "/download/x.dmg";
    return get_with_tls_fallback(url, url, kind, cached, accept_invalid, initial);
}

TEST_F(ProbeFallbackTest, TrustedHostProbesOnceAndIsRemembered) {
    zel_common::log::CaptureSink capture;
    HttpsServer server(ok, trusted());
    auto client = probe(server, TlsType::BuiltinTls, false, false, false);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(server.received()[0].method, "HEAD");
    EXPECT_EQ(client->settings().kind, TlsType::BuiltinTls);
    EXPECT_EQ(client->settings().timeout, std::chrono::milliseconds(30000));
    EXPECT_TRUE(capture.contains("Successfully connected to server " + server.origin() +
                                 "/download/x.dmg with BuiltinTls"));
    // The lookup uses the bare origin although the probe went to a path below it, so one probe
    // answers for the whole origin.
    EXPECT_EQ(cached_tls_kind(server.origin()), TlsType::BuiltinTls);
    auto body = client->get(server.origin() + "/download/x.dmg");
    ASSERT_TRUE(body) << body.error().detailed();
    EXPECT_EQ(body.value().read_all().value(), "hello");
}

TEST_F(ProbeFallbackTest, CachedWithAKnownFlagSkipsTheProbe) {
    // The server would accept BuiltinTls as well, so a PlatformTls client without a single
    // connection shows that the given kind was taken as it stands.
    HttpsServer server(ok, trusted());
    auto client = probe(server, TlsType::PlatformTls, true, false, false);
    EXPECT_EQ(server.accepted(), 0);
    EXPECT_EQ(client->settings().kind, TlsType::PlatformTls);
}

// The download's chain: verifying only, built-in then platform; never accepting invalid.
TEST_F(ProbeFallbackTest, DownloadChainTriesBuiltinThenPlatformAndLogsTheFinalError) {
    zel_common::log::CaptureSink capture;
    HttpsServer server(ok, self_signed());
    auto client = probe(server, TlsType::BuiltinTls, false, false, false);
    EXPECT_EQ(server.accepted(), 2);
    // When both probes fail, the caller still gets a client, the one tried last. The failure shows
    // only in the log and in the cache, which stays empty.
    EXPECT_EQ(client->settings().kind, TlsType::PlatformTls);
    EXPECT_FALSE(client->settings().accept_invalid);
    EXPECT_EQ(cached_tls_kind(server.origin()), std::nullopt);
    auto records = capture.records_for("liblumavane::zels_http::http_client");
    // The first failure is a warning because another attempt follows; the last one is an error.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, zel_common::log::Level::Warn);
    EXPECT_EQ(records[1].level, zel_common::log::Level::Error);
    EXPECT_TRUE(records[1].message.starts_with(
        "Failed to connect to server " + server.origin() +
        "/download/x.dmg with PlatformTls, err: error sending request"))
        << records[1].message;
}

TEST_F(ProbeFallbackTest, PlatformOnlyHostIsFoundByTheSecondProbe) {
    HttpsServer server(ok, weak_key());
    auto client = probe(server, TlsType::BuiltinTls, false, false, false);
    EXPECT_EQ(client->settings().kind, TlsType::PlatformTls);
    EXPECT_EQ(cached_tls_kind(server.origin()), TlsType::PlatformTls);
    EXPECT_EQ(cached_tls_accept_invalid(server.origin()), false);
    // The BuiltinTls attempt fails in the handshake and never sends a request, so only the second
    // probe is counted.
    EXPECT_EQ(server.requests(), 1);
}

// With both flags absent and the option on, the first attempt verifies and fails on the
// self-signed certificate. The second keeps the kind and accepts it, so the other kind is never
// tried.
TEST_F(ProbeFallbackTest, AbsentFlagRetriesTheSameKindAcceptingInvalid) {
    allow_insecure(true);
    for (auto kind : {TlsType::BuiltinTls, TlsType::PlatformTls}) {
        // Emptied for each kind, so the second round cannot find what the first one stored.
        zel_common::tls::reset_tls_type_cache();
        HttpsServer server(ok, self_signed());
        auto client = probe(server, kind, false, std::nullopt, std::nullopt);
        EXPECT_EQ(server.accepted(), 2) << tls_type_name(kind);
        EXPECT_EQ(client->settings().kind, kind);
        EXPECT_TRUE(client->settings().accept_invalid);
        EXPECT_EQ(cached_tls_kind(server.origin()), kind);
        EXPECT_EQ(cached_tls_accept_invalid(server.origin()), true);
    }
}

TEST_F(ProbeFallbackTest, ServerErrorsCountAsReachable) {
    HttpsServer server(
        [](const ReceivedRequest&) {
            return CannedResponse{500, {}, ""};
        },
        trusted());
    // Any HTTP answer proves that the TLS kind works. A 500 therefore ends the probing after one
    // connection and the kind is remembered.
    probe(server, TlsType::BuiltinTls, false, false, false);
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(cached_tls_kind(server.origin()), TlsType::BuiltinTls);
}

}  // namespace
}  // namespace lumavane::zels_http::testing
