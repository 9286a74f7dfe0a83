/*
 * Checks the parts of the proxy client that can be tried without a running proxy: reading a URL
 * into a proxy kind, the texts of failures, the check on credentials, the ports of server texts
 * and the bytes of a CONNECT request. A kind from an http or https URL keeps its server text
 * without the scheme's default port, and proxy_server_address puts that port back. Credentials
 * come from the URL or are set on the kind later, and the request is then built from the kind.
 */
#include <gtest/gtest.h>

#include "zel_common/proxy/proxy.hpp"

namespace zel_common::proxy {
namespace {

using Scheme = ProxyKind::Scheme;
using Kind = ProxyFailure::Kind;

TEST(ProxyAddressTest, KindsFromUrls) {
    struct Case {
        const char* text;
        Scheme scheme;
        const char* server;  // or the socks address
        const char* address;
        const char* host_name;
    } cases[] = {
        {"http://proxy:3128", Scheme::Http, "proxy:3128", "proxy:3128", "proxy"},
        {"http://proxy:80", Scheme::Http, "proxy", "proxy:80", "proxy"},
        {"HTTPS://Proxy.Example", Scheme::Https, "proxy.example", "proxy.example:443",
         "proxy.example"},
        {"https://proxy.example:8443/ignored?x#y", Scheme::Https, "proxy.example:8443",
         "proxy.example:8443", "proxy.example"},
        {"10.0.0.1:1080", Scheme::Socks5, "", "10.0.0.1:1080", "10.0.0.1"},
        {"socks5://10.0.0.1", Scheme::Socks5, "", "10.0.0.1:1080", "10.0.0.1"},
        {"socks5://10.0.0.1:9050", Scheme::Socks5, "", "10.0.0.1:9050", "10.0.0.1"},
        {"socks5://[::1]:1081", Scheme::Socks5, "", "[::1]:1081", "::1"},
    };
    for (const auto& c : cases) {
        auto r = proxy_kind_from_url(c.text, 600);
        ASSERT_TRUE(r) << c.text << ": " << r.error().text();
        const ProxyKind& k = r.value().kind;
        EXPECT_EQ(k.scheme, c.scheme) << c.text;
        // The SOCKS5 rows leave server empty and are checked through their address instead.
        if (c.scheme != Scheme::Socks5) {
            EXPECT_EQ(k.server, c.server) << c.text;
        }
        EXPECT_EQ(proxy_server_address(k), c.address) << c.text;
        EXPECT_EQ(proxy_host_name(k), c.host_name) << c.text;
        EXPECT_FALSE(k.credentials) << c.text;
        EXPECT_EQ(r.value().timeout_ms, 600u);
    }
}

TEST(ProxyAddressTest, FailuresAndTheirTexts) {
    struct Case {
        const char* text;
        Kind kind;
        const char* message;
    } cases[] = {
        {"proxy:1080", Kind::UrlBadScheme, "The url is error: proxy:1080"},
        {"socks4://10.0.0.1:1080", Kind::UrlBadScheme, "The url is error: socks4"},
        {"ftp://10.0.0.1", Kind::UrlBadScheme, "The url is error: ftp"},
        {"http://", Kind::UrlParseScheme, "The url parse error: empty host"},
        // The mend: a control character in the host never reaches a request line.
        {"http://pro%0d%0axy:8080", Kind::UrlParseScheme,
         "The url parse error: invalid domain character"},
    };
    for (const auto& c : cases) {
        auto r = proxy_kind_from_url(c.text, 600);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().text();
        if (c.message) {
            EXPECT_EQ(r.error().text(), c.message);
        }
    }
    // These failures are built by hand, since most of them arise in talking to a proxy. The second
    // field carries a text and the third a number, and the message uses whichever its kind needs.
    EXPECT_EQ((ProxyFailure{Kind::UrlParseScheme, "empty host"}).text(),
              "The url parse error: empty host");
    EXPECT_EQ((ProxyFailure{Kind::HttpCode200, {}, 407}).text(),
              "The HTTP code is not equal 200: 407");
    EXPECT_EQ((ProxyFailure{Kind::MaximumResponseHeaderLengthExceeded, {}, 4097}).text(),
              "The maximum response header length is exceeded: 4097");
    EXPECT_EQ((ProxyFailure{Kind::EndOfFile}).text(), "The end of file is reached");
    EXPECT_EQ((ProxyFailure{Kind::NoHttpCode}).text(), "No HTTP code was found in the response");
    // debug() gives the name of the kind, followed by the number in parentheses when the kind has
    // one.
    EXPECT_EQ((ProxyFailure{Kind::HttpCode200, {}, 407}).debug(), "HttpCode200(407)");
    EXPECT_EQ((ProxyFailure{Kind::EndOfFile}).debug(), "EndOfFile");
}

TEST(ProxyAddressTest, CredentialsStayPercentEncoded) {
    // The blank is encoded when the URL is parsed and not decoded afterwards, so the password held
    // is pa%20ss.
    auto r = proxy_kind_from_url("socks5://user:pa ss@10.0.0.1:1080", 600);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r.value().kind.credentials);
    EXPECT_EQ(r.value().kind.credentials->username, "user");
    EXPECT_EQ(r.value().kind.credentials->password, "pa%20ss");
    // A user name without a password gives no credentials at all, while an empty user name with a
    // password does.
    auto no_password = proxy_kind_from_url("http://user@proxy:3128", 600);
    ASSERT_TRUE(no_password);
    EXPECT_FALSE(no_password.value().kind.credentials);
    auto empty_user = proxy_kind_from_url("http://:secret@proxy:3128", 600);
    ASSERT_TRUE(empty_user && empty_user.value().kind.credentials);
    EXPECT_EQ(empty_user.value().kind.credentials->username, "");

    // The mend: a user name or password from the setting with CR, LF or NUL is refused.
    ProxyKind kind = r.value().kind;
    // The credentials from the URL pass first, so the refusals below are due to the new password
    // alone.
    EXPECT_TRUE(check_credentials(kind));
    // The NUL case needs the explicit length 3; built from the pointer alone, the string would end
    // after the a.
    for (std::string bad :
         {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        proxy_set_auth(kind, "user", bad);
        auto checked = check_credentials(kind);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text(), "The url parse error: invalid credential character");
    }
}

TEST(ProxyAddressTest, ResolveServerTextPorts) {
    // 99999 is above the 16-bit limit of 65535 and falls back to the default 80 instead of
    // failing, as does an empty port after the colon. A leading plus sign is accepted.
    struct Case {
        const char* text;
        std::uint16_t port;
    } cases[] = {{"127.0.0.1", 80},  {"127.0.0.1:+8080", 8080}, {"127.0.0.1:99999", 80},
                 {"127.0.0.1:", 80}, {"127.0.0.1:3128", 3128},  {"[::1]:8443", 8443},
                 {"[::1]", 80}};
    for (const auto& c : cases) {
        auto r = resolve_proxy_server(c.text, 80);
        ASSERT_TRUE(r) << c.text << ": " << r.error().text();
        EXPECT_EQ(r.value().port(), c.port) << c.text;
    }
    // The default is added only where the text has no port of its own.
    EXPECT_EQ(with_default_port("proxy", 443), "proxy:443");
    EXPECT_EQ(with_default_port("proxy:1", 443), "proxy:1");
}

TEST(ProxyAddressTest, ConnectRequests) {
    // A fresh kind has no credentials, so the request carries no Proxy-Authorization field.
    ProxyKind kind;
    EXPECT_EQ(build_connect_request(kind, "10.0.0.2", 443),
              "CONNECT 10.0.0.2:443 HTTP/1.1\r\nHost: 10.0.0.2:443\r\n\r\n");
    // The IPv6 address is passed bare and gets its brackets here, in both places; without them its
    // colons would run into the port.
    EXPECT_EQ(build_connect_request(kind, "2001:db8::1", 443),
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");
    // An empty password still sends the field. Basic encodes name, colon and password together, so
    // the colon is there even with nothing after it.
    proxy_set_auth(kind, "user", "");
    EXPECT_EQ(build_connect_request(kind, "h", 1),
              "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic dXNlcjo=\r\n\r\n");
    ProxyTarget v6;
    v6.address = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("2001:db8::1"), 443);
    // The address comes back without brackets, the form in which build_connect_request takes it.
    EXPECT_EQ(target_host_and_port(v6),
              std::make_pair(std::string("2001:db8::1"), std::uint16_t(443)));
}

}  // namespace
}  // namespace zel_common::proxy
