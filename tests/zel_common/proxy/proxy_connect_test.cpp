// Tunnels through loopback proxies: canned CONNECT answers, real HTTP, HTTPS and SOCKS5
// proxies, and the TLS kind chain to an HTTPS proxy.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/proxy_servers.hpp"
#include "support/run_async.hpp"
#include "zel_common/proxy/handshake.hpp"
#include "zel_common/tls/option_source.hpp"
#include "zel_common/tls/tls_cache.hpp"
#include "zel_common/tls/trust.hpp"

namespace zel_common::proxy {
namespace {

namespace asio = boost::asio;
using lumavane::test::Conn;
using lumavane::test::LoopbackServer;
using tls::TlsType;

// Reads one byte at a time and stops after the newline, so nothing beyond the line is consumed. If
// the peer closes early, whatever came so far is sent back. "hello\n" comes back as "ok:hello\n",
// nine bytes, which is the default that tunnel waits for.
void echo_line(Conn& c) {
    std::string line;
    char ch;
    while (c.read(&ch, 1) == 1) {
        line += ch;
        if (ch == '\n') break;
    }
    c.write_all("ok:" + line);
}

// Connects through `client` to `target`, sends a line and reads `expect` bytes back.
struct Outcome {
    // Empty on success. A failed connect fills in the whole error chain and leaves the other
    // members empty; a read that ends early gives "read: " and the reason, with the bytes that did
    // arrive in reply.
    std::string error;
    std::string reply;
    tcp::endpoint local;
};

Outcome tunnel(const ProxyClient& client, std::string target, std::size_t expect = 9) {
    // The coroutine takes its data as parameters and captures nothing, so its frame does not
    // depend on the closure. client is only a reference, which holds because run_async delivers
    // the outcome before tunnel returns.
    auto op = [](const ProxyClient& client, std::string target,
                 std::size_t expect) -> asio::awaitable<Outcome> {
        auto r = co_await connect(client, target);
        if (!r) co_return Outcome{r.error().full(), {}, {}};
        std::string msg = "hello\n";
        co_await asio::async_write(r.value().tunnel, asio::buffer(msg),
                                   asio::as_tuple(asio::use_awaitable));
        std::string buf(expect, '\0');
        // as_tuple hands an error back as a value instead of throwing, so a broken tunnel ends in
        // the Outcome.
        auto [ec, n] = co_await asio::async_read(r.value().tunnel, asio::buffer(buf),
                                                 asio::as_tuple(asio::use_awaitable));
        // async_read stops short on an error or at the end of the stream; n is what really
        // arrived.
        buf.resize(n);
        co_return Outcome{ec ? "read: " + ec.message() : "", buf, r.value().local};
    };
    return lumavane::test::run_async(op(client, std::move(target), expect));
}

// The timeout is in milliseconds and travels with the client. The URLs used here carry no
// credentials; tests that need them call proxy_set_auth afterwards.
ProxyClient client_for(const std::string& url, std::uint64_t timeout_ms = 5000) {
    auto r = proxy_kind_from_url(url, timeout_ms);
    EXPECT_TRUE(r) << url;
    return r.value();
}

std::string http_proxy_url(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// A proxy that answers every CONNECT with `answer` and then echoes one line.
LoopbackServer canned_proxy(std::string answer, bool then_echo = false) {
    // answer is captured by value because the handler runs after canned_proxy has returned.
    // Without an echo the handler ends right after the answer and the connection closes, on which
    // the end-of-file cases depend.
    return LoopbackServer([answer, then_echo](Conn& c) {
        std::string header;
        if (!c.read_header(header)) return;
        c.write_all(answer);
        if (then_echo) echo_line(c);
    });
}

TEST(HttpConnectTest, CannedAnswers) {
    std::string fields16, fields17;
    // Sixteen header fields are the most that is accepted; the seventeenth makes the answer fail.
    for (int i = 0; i < 16; ++i) fields16 += "X-" + std::to_string(i) + ": v\r\n";
    fields17 = fields16 + "X-16: v\r\n";
    std::string base = "HTTP/1.1 200 OK\r\nX-Pad: ";
    // base has 24 bytes and the closing CR LF pairs have 4, so 4068 letters make a header of
    // exactly 4096 bytes, the longest that is accepted. One letter more gives the 4097 of the
    // error text.
    std::string pad4096 = base + std::string(4096 - base.size() - 4, 'a') + "\r\n\r\n";
    std::string pad4097 = base + std::string(4097 - base.size() - 4, 'a') + "\r\n\r\n";
    // The answer with bare LF shows that the header ends only at CR LF CR LF: the client goes on
    // reading until the proxy closes, and reports the end of the file rather than a parse error.
    struct Case {
        const char* name;
        std::string answer;
        std::string error;
    } cases[] = {
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "The HTTP code is not equal 200: 407"},
        {"LF only, then close", "HTTP/1.1 200 OK\n\n", "The end of file is reached"},
        {"closed at once", "", "The end of file is reached"},
        {"4097 bytes", pad4097, "The maximum response header length is exceeded: 4097"},
        {"17 fields", "HTTP/1.1 200 OK\r\n" + fields17 + "\r\n",
         "HTTP parse error: too many headers"},
        {"version 2", "HTTP/2 200\r\n\r\n", "HTTP parse error: invalid HTTP version"},
        {"not utf-8", "HTTP/1.1 200 \xff\r\n\r\n", "IO Error: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto proxy = canned_proxy(c.answer);
        // The canned proxy never contacts the target, so nothing has to listen on this port.
        auto out = tunnel(client_for(http_proxy_url(proxy.port())), "127.0.0.1:9");
        EXPECT_EQ(out.error, c.error) << c.name;
    }
    // The accepted side of each limit: 4096 bytes, sixteen fields and the older HTTP version. The
    // echo proves that the tunnel works after such a header.
    for (const std::string& ok : {pad4096, "HTTP/1.1 200 OK\r\n" + fields16 + "\r\n",
                                  std::string("HTTP/1.0 200 OK\r\n\r\n")}) {
        auto proxy = canned_proxy(ok, true);
        auto out = tunnel(client_for(http_proxy_url(proxy.port())), "127.0.0.1:9");
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.reply, "ok:hello\n");
    }
}

TEST(HttpConnectTest, BytesAfterTheHeaderAreTheFirstTunnelBytes) {
    // The five extra bytes can arrive in the same read as the header. What the client has read
    // beyond the blank line must come out of the tunnel first, or the start of the peer's data
    // would be lost.
    auto proxy = canned_proxy("HTTP/1.1 200 OK\r\n\r\nEARLY");
    auto out = tunnel(client_for(http_proxy_url(proxy.port())), "example.test:443", 5);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.reply, "EARLY");
}

TEST(HttpConnectTest, SilentProxyMeetsTheDeadline) {
    // Takes in the request without answering and stays until the client closes. If the handler
    // returned sooner, the client would see an end of file instead of its deadline.
    LoopbackServer silent([](Conn& c) {
        char b;
        c.read(&b, 1);
        while (c.read(&b, 1) > 0) {
        }
    });
    // 200 ms replaces the usual 5000 to keep the wait short.
    auto out = tunnel(client_for(http_proxy_url(silent.port()), 200), "127.0.0.1:9");
    EXPECT_EQ(out.error, "deadline has elapsed");
}

TEST(HttpConnectTest, TargetTexts) {
    EXPECT_EQ(parse_proxy_target("host").error().text(),
              "Target parse error: Target address is invalid: invalid address format");
    // A port that is not a number fails as a target error too, and does not fall back to a default
    // as it does in a proxy's server text.
    EXPECT_EQ(parse_proxy_target("host:x").error().kind, ProxyFailure::Kind::TargetParseError);
    EXPECT_EQ(parse_proxy_target(std::string(256, 'a') + ":1").error().text(),
              "Target parse error: Target address is invalid: overlong domain");
    // A literal address fills the address member, with the brackets removed before it is parsed; a
    // name fills host and port instead.
    auto v6 = parse_proxy_target("[::1]:21116");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6.value().address->port(), 21116);
    auto named = parse_proxy_target("rs.example:+21116");
    ASSERT_TRUE(named);
    EXPECT_EQ(named.value().host, "rs.example");
    EXPECT_EQ(named.value().port, 21116);
    // The mend: a target carrying CR LF would add header fields to the CONNECT request.
    EXPECT_EQ(parse_proxy_target("a\r\nX-Injected: 1\r\nb:443").error().kind,
              ProxyFailure::Kind::TargetParseError);
}

TEST(HttpConnectTest, RealProxyWithCredentialsAndLocalAddress) {
    LoopbackServer echo(echo_line);
    // The colon in the password is deliberate test data: Basic credentials are split at the first
    // colon, so a password may contain one.
    lumavane::test::HttpConnectProxy proxy(lumavane::test::ProxyCredentials{"user", "pa:ss"});
    auto client = client_for(http_proxy_url(proxy.port()));
    // The client has no credentials yet, so the proxy turns it away.
    EXPECT_EQ(tunnel(client, "127.0.0.1:" + std::to_string(echo.port())).error,
              "The HTTP code is not equal 200: 407");
    proxy_set_auth(client.kind, "user", "pa:ss");
    auto out = tunnel(client, "127.0.0.1:" + std::to_string(echo.port()));
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.reply, "ok:hello\n");
    EXPECT_TRUE(out.local.address().is_loopback());
    // The attempt refused with 407 does not count as a tunnel.
    EXPECT_EQ(proxy.tunnels(), 1);
}

TEST(Socks5Test, WithAndWithoutCredentials) {
    LoopbackServer echo(echo_line);
    // A name is used so that targets() can show what the proxy was asked for: it must get
    // "localhost" unresolved and look it up itself.
    std::string target = "localhost:" + std::to_string(echo.port());
    lumavane::test::Socks5Proxy open;
    auto out = tunnel(client_for("socks5://127.0.0.1:" + std::to_string(open.port())), target);
    EXPECT_EQ(out.reply, "ok:hello\n") << out.error;
    // One hex pair for each method offered: 00 is no authentication. With credentials set the
    // client offers 0002, adding user name and password as the second choice.
    EXPECT_EQ(open.offered_methods(), std::vector<std::string>{"00"});
    EXPECT_EQ(open.targets(), std::vector<std::string>{target});

    lumavane::test::Socks5Proxy guarded(lumavane::test::ProxyCredentials{"user", "secret"});
    // Without a scheme, an IP address with a port means SOCKS5.
    auto client = client_for("127.0.0.1:" + std::to_string(guarded.port()));
    EXPECT_NE(tunnel(client, target).error, "") << "no credentials offered";
    proxy_set_auth(client.kind, "user", "wrong");
    EXPECT_EQ(tunnel(client, target).error, "Password auth failure");
    proxy_set_auth(client.kind, "user", "secret");
    out = tunnel(client, "127.0.0.1:" + std::to_string(echo.port()));
    EXPECT_EQ(out.reply, "ok:hello\n") << out.error;
    EXPECT_EQ(guarded.offered_methods().back(), "0002");

    // SOCKS5 sends each length in one byte, so 256 characters do not fit, and empty values are
    // refused as well. The check comes before the greeting, which is why the count of offers must
    // not grow.
    auto before = guarded.offered_methods().size();
    proxy_set_auth(client.kind, std::string(256, 'u'), "secret");
    EXPECT_EQ(tunnel(client, target).error, "username length should between 1 to 255");
    proxy_set_auth(client.kind, "user", "");
    EXPECT_EQ(tunnel(client, target).error, "password length should between 1 to 255");
    EXPECT_EQ(guarded.offered_methods().size(), before) << "nothing was sent";
}

// These tests share process-wide state: the cache of TLS kinds, the option source and the extra
// trust anchors. SetUp starts with an empty cache and the option off, and TearDown resets all
// three so that nothing reaches the next test.
class HttpsProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tls::reset_tls_type_cache();
        allow_insecure(false);
    }
    void TearDown() override {
        tls::set_option_source({});
        tls::set_extra_trust_anchors(TlsType::BuiltinTls, "");
        tls::set_extra_trust_anchors(TlsType::PlatformTls, "");
        tls::reset_tls_type_cache();
    }
    static void allow_insecure(bool on) {
        // on is copied into the lambda, which is called after this function has returned. Other
        // keys, and this one while it is off, give an empty string.
        tls::set_option_source([on](std::string_view key) {
            return key == "allow-insecure-tls-fallback" && on ? std::string("Y") : std::string();
        });
    }
    // The same text is the proxy's URL and its key in the TLS cache, so a test can look up or
    // plant the entry that a connection uses.
    static std::string key(std::uint16_t port) {
        return "https://127.0.0.1:" + std::to_string(port);
    }
    LoopbackServer echo_{echo_line};
    std::string target() const { return "127.0.0.1:" + std::to_string(echo_.port()); }
};

TEST_F(HttpsProxyTest, UnverifiableProxyWithTheOptionOffFailsAndCachesNothing) {
    // nullopt means that the proxy asks for no credentials, so an error can only come from the TLS
    // side. The self-signed certificate has no issuer that the client trusts.
    lumavane::test::HttpConnectProxy proxy(
        std::nullopt, lumavane::test::TlsServerOptions{lumavane::test::self_signed_cert()});
    auto out = tunnel(client_for(key(proxy.port())), target());
    EXPECT_NE(out.error, "");
    EXPECT_EQ(proxy.accepted(), 2) << "built-in, then platform, each on its own connection";
    // accepted() counts connections and handshakes() completed TLS handshakes: both attempts broke
    // off at the certificate.
    EXPECT_EQ(proxy.handshakes(), 0);
    EXPECT_EQ(tls::cached_tls_kind(key(proxy.port())), std::nullopt);
}

TEST_F(HttpsProxyTest, WithTheOptionTheSecondAttemptAcceptsAndIsRemembered) {
    allow_insecure(true);
    lumavane::test::HttpConnectProxy proxy(
        std::nullopt, lumavane::test::TlsServerOptions{lumavane::test::self_signed_cert()});
    // The first attempt verifies the certificate and fails; the second, again with the built-in
    // kind, accepts it. Both the kind and the leave to accept an invalid certificate are then
    // cached, so the next tunnel needs one connection: 2 + 1 = 3.
    auto out = tunnel(client_for(key(proxy.port())), target());
    EXPECT_EQ(out.reply, "ok:hello\n") << out.error;
    EXPECT_EQ(proxy.accepted(), 2);
    EXPECT_EQ(tls::cached_tls_kind(key(proxy.port())), TlsType::BuiltinTls);
    EXPECT_EQ(tls::cached_tls_accept_invalid(key(proxy.port())), true);
    out = tunnel(client_for(key(proxy.port())), target());
    EXPECT_EQ(out.reply, "ok:hello\n") << out.error;
    EXPECT_EQ(proxy.accepted(), 3) << "one attempt once cached";
}

TEST_F(HttpsProxyTest, CachedBuiltinKindHasNoFallback) {
    lumavane::test::HttpConnectProxy proxy(
        std::nullopt, lumavane::test::TlsServerOptions{lumavane::test::self_signed_cert()});
    // The planted entry fixes the built-in kind with verification on. Its refusal is final, so
    // there is one connection where an empty cache would lead to two.
    tls::upsert_tls_cache(key(proxy.port()), TlsType::BuiltinTls, false);
    EXPECT_NE(tunnel(client_for(key(proxy.port())), target()).error, "");
    EXPECT_EQ(proxy.accepted(), 1);
}

TEST_F(HttpsProxyTest, WeakKeyFallsBackToThePlatformTlsThenGoesStraightThere) {
    lumavane::test::TestCa ca;
    // Both kinds trust the test authority, which leaves the short key as the only reason for a
    // refusal.
    tls::set_extra_trust_anchors(TlsType::BuiltinTls, ca.cert_pem());
    tls::set_extra_trust_anchors(TlsType::PlatformTls, ca.cert_pem());
    lumavane::test::CertOptions weak;
    // The built-in kind refuses a 1024-bit RSA key and the platform kind accepts it, so the chain
    // has to move on to its second step.
    weak.rsa_bits = 1024;
    lumavane::test::HttpConnectProxy proxy(std::nullopt,
                                           lumavane::test::TlsServerOptions{ca.issue(weak)});
    auto out = tunnel(client_for(key(proxy.port())), target());
    EXPECT_EQ(out.reply, "ok:hello\n") << out.error;
    EXPECT_EQ(tls::cached_tls_kind(key(proxy.port())), TlsType::PlatformTls);
    // The certificate was verified, not waved through, so the cached flag stays false.
    EXPECT_EQ(tls::cached_tls_accept_invalid(key(proxy.port())), false);
    EXPECT_EQ(proxy.accepted(), 2);
    // Cached platform kind: the first connection stays idle, a second one carries the TLS.
    out = tunnel(client_for(key(proxy.port())), target());
    EXPECT_EQ(out.reply, "ok:hello\n") << out.error;
    EXPECT_EQ(proxy.accepted(), 4);
    // One completed handshake for each of the two tunnels; the other two connections never
    // finished one.
    EXPECT_EQ(proxy.handshakes(), 2);
}

TEST_F(HttpsProxyTest, CachedPlainKindIsRefused) {
    lumavane::test::HttpConnectProxy proxy(
        std::nullopt, lumavane::test::TlsServerOptions{lumavane::test::self_signed_cert()});
    // Only a non-http key can hold Plain; the proxy URL is always https, so put it there.
    tls::upsert_tls_cache(key(proxy.port()), TlsType::Plain, false);
    // A cached Plain kind ends in an error; the client does not go on to speak to the proxy
    // without encryption.
    EXPECT_EQ(tunnel(client_for(key(proxy.port())), target()).error,
              "The Plain TLS kind is unreachable for an HTTPS proxy");
}

}  // namespace
}  // namespace zel_common::proxy
