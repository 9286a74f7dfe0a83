// The WebSocket URL of a connection target, and the host:port split it rests on.
#include "ws_fixture.hpp"

namespace zel_common {
namespace {

using WebSocketUrlTest = testing::WebSocketTest;

// The port is read as a signed 32-bit number, may carry one leading "+" and must be above zero, so
// "+7" gives 7 while "0", "-5" and "++5" are refused. Digits must run to the end of the text.
// Square brackets stay part of the returned host.
TEST(SplitHostPortTest, HostAndPositivePort) {
    using Split = std::optional<std::pair<std::string, std::int32_t>>;
    struct Case {
        const char* text;
        Split expected;
    } cases[] = {
        {"server1:21116", Split{{"server1", 21116}}},
        {"server1:+7", Split{{"server1", 7}}},
        {"1.2.3.4:2147483647", Split{{"1.2.3.4", 2147483647}}},
        {"[fe80::1]:443", Split{{"[fe80::1]", 443}}},
        {"[2001:db8::1]:65536", Split{{"[2001:db8::1]", 65536}}},  // no upper bound of 65535
        {"server1", std::nullopt},
        {"server1:", std::nullopt},
        {"server1:0", std::nullopt},
        {"server1:-5", std::nullopt},
        {"server1:+", std::nullopt},
        {"server1:++5", std::nullopt},
        {"server1: 5", std::nullopt},
        {"server1:5x", std::nullopt},
        {"server1:2147483648", std::nullopt},  // outside the signed 32-bit range
        {"a:b:c", std::nullopt},
        {"fe80::1", std::nullopt},      // a bare IPv6 literal has no port
        {"dead:443", std::nullopt},     // and reads as one
        {"[::1]:21116", std::nullopt},  // not the pattern's IPv6 form: three pieces at ":"
        {"[fe80::1]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_host_port(c.text), c.expected) << c.text;
}

TEST_F(WebSocketUrlTest, TargetsMapToTheirWebSocketUrls) {
    // SetUp has emptied the stores, so with only this option set the rendezvous port is the
    // default 21116 and the scheme is "ws".
    force("allow-websocket", "Y");
    struct Case {
        const char* target;
        const char* url;
    } cases[] = {
        {"1.2.3.4:21116", "ws://1.2.3.4:21118"},
        {"1.2.3.4:21115", "ws://1.2.3.4:21118"},  // the rendezvous server's second port
        {"1.2.3.4:21117", "ws://1.2.3.4:21119"},
        {"[fe80::1]:21116", "ws://[fe80::1]:21118"},
        {"[2001:db8::1]:21117", "ws://[2001:db8::1]:21119"},
        {"01.2.3.4:80", "ws://01.2.3.4:82"},  // the pattern's octets take a leading zero
        {"1.2.3.4:65535", "ws://1.2.3.4:65537"},
        {"1.2.3.4:2147483647", "ws://1.2.3.4:2147483649"},  // no overflow past the 32-bit range
        {"server1:21116", "ws://server1/ws/id"},
        {"server1:21115", "ws://server1/ws/id"},
        {"server1:21117", "ws://server1/ws/relay"},
        {"server1:+21116", "ws://server1/ws/id"},
        {"server1:65535", "ws://server1/ws/relay"},
        {"300.1.1.1:21116", "ws://300.1.1.1/ws/id"},  // no IPv4 literal: a host name
        {"256.1.1.1:21117", "ws://256.1.1.1/ws/relay"},
        {"1.2.3:21116", "ws://1.2.3/ws/id"},
        {"1.2.3.4.5:21116", "ws://1.2.3.4.5/ws/id"},
        // Unchanged: no "host:port" to read.
        {"", ""},
        {"server1", "server1"},
        {"server1:0", "server1:0"},
        {"server1:-5", "server1:-5"},
        {"server1:abc", "server1:abc"},
        {"server1:99999999999", "server1:99999999999"},
        {"a:b:c", "a:b:c"},
        {"fe80::1", "fe80::1"},
        {"dead:443", "dead:443"},
        {"[::1]:21116", "[::1]:21116"},
        {"ws://server1:21118/ws/id", "ws://server1:21118/ws/id"},
        {"wss://server1/ws/relay", "wss://server1/ws/relay"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_websocket_url(c.target), c.url) << c.target;
}

TEST_F(WebSocketUrlTest, OnlyTheExactYesTurnsWebSocketOn) {
    for (const char* value : {"", "N", "y", "Yes", "YES", " Y"}) {
        config::reset_config_stores_for_test();
        // The empty row forces nothing and so covers the absent option. The reset before it keeps
        // the previous row's value from leaking in.
        if (*value) force("allow-websocket", value);
        EXPECT_EQ(to_websocket_url("1.2.3.4:21116"), "1.2.3.4:21116") << value;
        EXPECT_EQ(to_websocket_url("server1:21116"), "server1:21116") << value;
    }
}

// With a rendezvous port P, IP targets at P and P-1 both lead to P+2: for P = 30000, ports 29999
// and 30000 give 30002. Other IP targets still move up by two. For host names 21116 is then
// neither P nor P-1 and turns from "/ws/id" to "/ws/relay". The last row needs 2147483649, which a
// 32-bit sum could not hold.
TEST_F(WebSocketUrlTest, TheRendezvousServersPortChoosesTheRole) {
    struct Case {
        const char* server;  // "custom-rendezvous-server"
        const char* target;
        const char* url;
    } cases[] = {
        {"rs.test:30000", "1.2.3.4:30000", "ws://1.2.3.4:30002"},
        {"rs.test:30000", "1.2.3.4:29999", "ws://1.2.3.4:30002"},
        {"rs.test:30000", "1.2.3.4:21116", "ws://1.2.3.4:21118"},
        {"rs.test:30000", "1.2.3.4:21117", "ws://1.2.3.4:21119"},
        {"rs.test:30000", "server1:30000", "ws://server1/ws/id"},
        {"rs.test:30000", "server1:29999", "ws://server1/ws/id"},
        {"rs.test:30000", "server1:21116", "ws://server1/ws/relay"},
        {"rs.test:30000", "server1:21117", "ws://server1/ws/relay"},
        {"rs.test", "server1:21116", "ws://server1/ws/id"},  // no port: 21116
        {"fe80::1", "server1:21116", "ws://server1/ws/id"},  // no readable port
        {"rs.test:1", "1.2.3.4:1", "ws://1.2.3.4:3"},
        {"rs.test:2147483647", "1.2.3.4:2147483646", "ws://1.2.3.4:2147483649"},
    };
    for (const auto& c : cases) {
        // The reset also clears "allow-websocket", so it must come before both options are forced;
        // otherwise the targets would come back unchanged.
        config::reset_config_stores_for_test();
        force("allow-websocket", "Y");
        force("custom-rendezvous-server", c.server);
        EXPECT_EQ(to_websocket_url(c.target), c.url) << c.server << " " << c.target;
    }
}

// The scheme is "wss" where the api-server text starts with lower-case "https", even if nothing
// follows it. A leading space or capitals leave it at "ws".
TEST_F(WebSocketUrlTest, HostNamesTakeTheApiServersScheme) {
    struct Case {
        const char* api_server;
        const char* id;     // server1:21116
        const char* relay;  // server1:21117
    } cases[] = {
        {"", "ws://server1/ws/id", "ws://server1/ws/relay"},
        {"https://api.test", "wss://server1/ws/id", "wss://server1/ws/relay"},
        {"https", "wss://server1/ws/id", "wss://server1/ws/relay"},
        {"HTTPS://api.test", "ws://server1/ws/id", "ws://server1/ws/relay"},  // case-sensitive
        {"http://api.test", "ws://server1/ws/id", "ws://server1/ws/relay"},
        {" https://api.test", "ws://server1/ws/id", "ws://server1/ws/relay"},
    };
    for (const auto& c : cases) {
        config::reset_config_stores_for_test();
        force("allow-websocket", "Y");
        if (*c.api_server) force("api-server", c.api_server);
        EXPECT_EQ(to_websocket_url("server1:21116"), c.id) << c.api_server;
        EXPECT_EQ(to_websocket_url("server1:21117"), c.relay) << c.api_server;
        // IP literals always go over "ws" with their port.
        EXPECT_EQ(to_websocket_url("1.2.3.4:21116"), "ws://1.2.3.4:21118") << c.api_server;
        EXPECT_EQ(to_websocket_url("[fe80::1]:21117"), "ws://[fe80::1]:21119") << c.api_server;
    }
}

// Texts of 200,000 characters can exhaust the stack of a matcher that recurses for each character.
TEST_F(WebSocketUrlTest, LongOutsideTextsAreReadWithoutRecursion) {
    force("allow-websocket", "Y");
    std::string dots;
    while (dots.size() < 200000) dots += "1.";
    // This has 100,001 number labels, so it is no IPv4 literal and takes the host name form.
    EXPECT_EQ(to_websocket_url(dots + "1:21116"), "ws://" + dots + "1/ws/id");
    std::string groups;
    while (groups.size() < 200000) groups += "a:";
    EXPECT_EQ(to_websocket_url(groups + "a"), groups + "a");
    // In brackets the same groups pass as an IPv6 literal, so the port is read and 21117 becomes
    // 21119.
    EXPECT_EQ(to_websocket_url("[" + groups + "a]:21117"), "ws://[" + groups + "a]:21119");
    EXPECT_EQ(to_websocket_url("1.2.3.4:" + std::string(100000, '9')),
              "1.2.3.4:" + std::string(100000, '9'));
}

}  // namespace
}  // namespace zel_common
