// The clients themselves: the configured proxy of every kind (and never the environment's),
// redirects, zstd bodies, streamed bodies and time-outs.
#include <zstd.h>

#include "http_fixture.hpp"
#include "support/proxy_servers.hpp"
#include "support/test_resolver.hpp"

namespace lumavane::zels_http::testing {
namespace {

using ClientTest = HttpClientTest;

// Runs the asynchronous request to its end so that the tests read in sequence. A client passed as
// a temporary lives until the calling expression ends, so it outlasts its request.
HttpResult<HttpResponse> fetch(const std::shared_ptr<AsyncHttpClient>& client, std::string url) {
    return test::run_async(client->execute({"GET", std::move(url), {}, {}}));
}

// ZSTD_compressBound gives the worst-case size, so the output has room even for text that does not
// shrink. The second resize cuts the buffer to the bytes written, without which zero bytes would
// trail the frame.
std::string zstd_compress(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
    return out;
}

// The proxy starts first because its port goes into the setting, and each client is built after
// set_proxy because the proxy becomes part of the client's settings at that point. The same proxy
// serves all three steps, so its recorded headers add up.
TEST_F(ClientTest, HttpConnectProxyWithCredentials) {
    HttpsServer server(ok, trusted());
    test::HttpConnectProxy proxy(test::ProxyCredentials{"user", "s3cret"});
    set_proxy(Socks5Server{"http://127.0.0.1:" + std::to_string(proxy.port()), "user", "s3cret"});
    auto r = fetch(build_async_http_client(TlsType::BuiltinTls, false), server.origin() + "/v");
    ASSERT_TRUE(r) << r.error().detailed();
    EXPECT_EQ(r.value().body, "hello");
    EXPECT_EQ(proxy.tunnels(), 1);
    // A single recorded request means the credentials went out with the first CONNECT, with no
    // refused attempt before it.
    ASSERT_EQ(proxy.request_headers().size(), 1u);
    EXPECT_TRUE(proxy.request_headers()[0].starts_with(
        "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\n"));

    // Plain http goes to the proxy in absolute form, with the credentials on the request.
    HttpsServer plain(ok);
    auto p = fetch(build_async_http_client(TlsType::Plain, false), plain.origin() + "/p?q=1");
    ASSERT_TRUE(p) << p.error().detailed();
    EXPECT_TRUE(proxy.request_headers().back().starts_with("GET " + plain.origin() +
                                                           "/p?q=1 HTTP/1.1\r\n"));
    // The proxy received the whole URL, but the server behind it sees only path and query.
    EXPECT_EQ(plain.received().back().target, "/p?q=1");

    // Without the right credentials the proxy refuses and the request fails.
    set_proxy(Socks5Server{"http://127.0.0.1:" + std::to_string(proxy.port()), "user", ""});
    EXPECT_FALSE(
        fetch(build_async_http_client(TlsType::BuiltinTls, false), server.origin() + "/v"));
}

TEST_F(ClientTest, Socks5ProxyWithAndWithoutCredentials) {
    HttpsServer server(ok, trusted());
    test::Socks5Proxy open;
    set_proxy(Socks5Server{"socks5://127.0.0.1:" + std::to_string(open.port()), "", ""});
    auto r = fetch(build_async_http_client(TlsType::PlatformTls, false),
                   server.origin("localhost") + "/v");
    ASSERT_TRUE(r) << r.error().detailed();
    // The proxy is given the name "localhost" and not an address, so the client leaves the lookup
    // to the proxy.
    EXPECT_EQ(open.targets(),
              std::vector<std::string>{"localhost:" + std::to_string(server.port())});

    test::Socks5Proxy guarded(test::ProxyCredentials{"user", "pw"});
    // An address without a scheme is taken as a SOCKS5 proxy.
    set_proxy(Socks5Server{"127.0.0.1:" + std::to_string(guarded.port()), "user", "pw"});
    auto blocking = build_blocking_http_client(TlsType::BuiltinTls, false);
    auto b = blocking->get(server.origin() + "/v");
    ASSERT_TRUE(b) << b.error().detailed();
    EXPECT_EQ(b.value().read_all().value(), "hello");
    EXPECT_EQ(guarded.tunnels(), 1);
    // With credentials set, one greeting offers both SOCKS5 methods, 00 for no authentication and
    // 02 for user name and password, and leaves the choice to the proxy.
    EXPECT_EQ(guarded.offered_methods(), std::vector<std::string>{"0002"});
}

TEST_F(ClientTest, HttpsProxy) {
    HttpsServer server(ok, trusted());
    test::HttpConnectProxy proxy(std::nullopt, trusted());
    set_proxy(Socks5Server{"https://127.0.0.1:" + std::to_string(proxy.port()), "", ""});
    for (auto kind : {TlsType::BuiltinTls, TlsType::PlatformTls}) {
        auto r = fetch(build_async_http_client(kind, false), server.origin() + "/v");
        ASSERT_TRUE(r) << tls_type_name(kind) << ": " << r.error().detailed();
    }
    // Each kind gets a new client with no connection to reuse, so two requests make two handshakes
    // at the proxy and two more at the target.
    EXPECT_EQ(proxy.handshakes(), 2);
    EXPECT_EQ(server.handshakes(), 2) << "TLS to the target inside the TLS to the proxy";
}

TEST_F(ClientTest, ProxySettingsThatCannotBeUsedFallBackToADirectClient) {
    HttpsServer server(ok, trusted());
    struct Case {
        Socks5Server setting;
        std::string line;
    } cases[] = {
        {{"proxy:1080", "", ""}, "Failed to configure proxy: The url is error: proxy:1080"},
        {{"ftp://127.0.0.1:21", "", ""}, "Failed to configure proxy: The url is error: ftp"},
        // The mend: a credential with CR LF never reaches a request.
        {{"http://127.0.0.1:3128", "user", "pw\r\nX-Injected: 1"},
         "Failed to configure proxy: The url parse error: invalid credential character"},
    };
    for (const auto& c : cases) {
        // The capture is in place before the setting is applied and the client built, so the
        // message cannot be missed. A new one for each row keeps an earlier row's message from
        // satisfying the check.
        zel_common::log::CaptureSink capture;
        set_proxy(c.setting);
        auto client = build_async_http_client(TlsType::BuiltinTls, false);
        EXPECT_FALSE(client->settings().proxy);
        EXPECT_TRUE(capture.contains(c.line)) << c.line;
        ASSERT_TRUE(fetch(client, server.origin() + "/v"));
    }
}

TEST_F(ClientTest, EnvironmentProxyVariablesAreIgnored) {
    HttpsServer server(ok, trusted());
    test::HttpConnectProxy proxy;
    std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        ::setenv(name, url.c_str(), 1);
    auto r = fetch(build_async_http_client(TlsType::BuiltinTls, false), server.origin() + "/v");
    // The variables belong to the whole process, so they are removed before the first ASSERT,
    // which would leave the test on failure and hand them to later tests.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        ::unsetenv(name);
    ASSERT_TRUE(r) << r.error().detailed();
    // The proxy is running and asks for no credentials, so a request sent through it could succeed
    // as well. Only the count of zero shows that the client went direct.
    EXPECT_EQ(proxy.accepted(), 0);
}

TEST_F(ClientTest, ZstdBodiesAreDecodedWholeAndStreamed) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
    // The handler captures this by reference, so it is declared before the server and outlives it.
    std::string packed = zstd_compress(text);
    HttpsServer server(
        [&](const ReceivedRequest&) {
            return CannedResponse{200, {{"Content-Encoding", "zstd"}}, packed};
        },
        trusted());
    auto r = fetch(build_async_http_client(TlsType::BuiltinTls, false), server.origin() + "/z");
    ASSERT_TRUE(r) << r.error().detailed();
    EXPECT_EQ(r.value().body, text);
    EXPECT_EQ(server.received()[0].headers["accept-encoding"], "zstd");

    auto b = build_blocking_http_client(TlsType::PlatformTls, false)->get(server.origin() + "/z");
    ASSERT_TRUE(b) << b.error().detailed();
    std::string streamed;
    char piece[8192];
    for (;;) {
        // The text is 48,890 bytes, so the 8,192-byte buffer needs at least six reads. A read may
        // return less than the buffer holds; zero marks the end, and a failure arrives as an error
        // instead.
        auto n = b.value().read(piece);
        ASSERT_TRUE(n) << n.error().detailed();
        if (n.value() == 0) break;
        EXPECT_LE(n.value(), sizeof piece);
        streamed.append(piece, n.value());
    }
    EXPECT_EQ(streamed, text);

    HttpsServer corrupt(
        [](const ReceivedRequest&) {
            return CannedResponse{200, {{"Content-Encoding", "zstd"}}, "not zstd"};
        },
        trusted());
    auto bad = fetch(build_async_http_client(TlsType::BuiltinTls, false), corrupt.origin() + "/z");
    ASSERT_FALSE(bad);
    // The header promises zstd, so a body that is not zstd fails the request and is not passed on
    // raw.
    EXPECT_EQ(bad.error().kind, HttpError::Kind::Decode);
}

TEST_F(ClientTest, RedirectsAreFollowedUpToALimit) {
    HttpsServer target(ok, trusted());
    HttpsServer server(
        [&](const ReceivedRequest& req) {
            // This Location is relative, so the client has to resolve it against the current URL.
            if (req.target == "/loop") return CannedResponse{302, {{"Location", "/loop"}}, ""};
            if (req.target == "/post")
                return CannedResponse{303, {{"Location", target.origin() + "/done"}}, ""};
            return CannedResponse{301, {{"Location", target.origin("localhost") + "/moved"}}, ""};
        },
        trusted());
    auto r = fetch(build_async_http_client(TlsType::BuiltinTls, false), server.origin() + "/start");
    ASSERT_TRUE(r) << r.error().detailed();
    EXPECT_EQ(r.value().status, 200u);
    EXPECT_EQ(r.value().url, target.origin("localhost") + "/moved");

    auto client = build_async_http_client(TlsType::BuiltinTls, false);
    auto posted = test::run_async(client->execute({"POST", server.origin() + "/post", {}, "{}"}));
    ASSERT_TRUE(posted);
    // The 303 turns the POST into a GET for the next hop.
    EXPECT_EQ(target.received().back().method, "GET");

    auto loop = fetch(client, server.origin() + "/loop");
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, HttpError::Kind::Redirect);
    // "/start" and "/post" reached this server once each. "/loop" took eleven requests: the first
    // and ten followed redirects, after which the next redirect is an error.
    EXPECT_EQ(server.requests(), 2 + 11);
}

TEST_F(ClientTest, BlockingRequestsTimeOut) {
    // The handler reads the request and never answers, so connecting and sending succeed and only
    // the response is missing. Its loop ends when the read returns zero or less.
    test::LoopbackServer silent([](test::Conn& c) {
        char b;
        while (c.read(&b, 1) > 0) {
        }
    });
    ClientSettings settings;
    settings.timeout = std::chrono::milliseconds(300);
    BlockingHttpClient client(settings);
    auto r = client.get("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_request());
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_NE(r.error().detailed().find("operation timed out"), std::string::npos);
}

TEST_F(ClientTest, ANameLookupThatHangsEndsAtTheRequestDeadline) {
    // The resolver has no entries and must stay in scope during the request. The 300 ms limit has
    // to cover the name lookup too, since no connection exists yet at that stage.
    test::TestResolver resolver({});
    ClientSettings settings;
    settings.timeout = std::chrono::milliseconds(300);
    auto r = BlockingHttpClient(settings).get("http://hung.test/");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_request());
    EXPECT_TRUE(r.error().timed_out) << r.error().detailed();
}

}  // namespace
}  // namespace lumavane::zels_http::testing
