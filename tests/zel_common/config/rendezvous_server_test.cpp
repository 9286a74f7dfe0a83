/*
 * Checks how the rendezvous server in use is picked and how measured latencies change it.
 * Candidates come from the custom option, else from the listed servers if the serial is high
 * enough, else from the built-in host. Results given to record_latency feed two things: the stored
 * choice, which ranks ahead of the list but behind the custom option, and online_state.
 * clear_online_state starts a new run of measurements. Matching of public host names is tested at
 * the end.
 */
#include "zel_common/config/rendezvous_server.hpp"

#include "support/config_fixture.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/options.hpp"

namespace zel_common::config::testing {
namespace {

class RendezvousServerTest : public ConfigTest {
  protected:
    // The two belong together, because the serial decides whether the list counts: with 3 it is
    // ignored, with 4 it is used.
    static void with_serial_and_list(std::int32_t serial, std::string list) {
        Config::put_serial(serial);
        Config::put_option("rendezvous-servers", list);
    }
    const std::string builtin = std::string(build_settings::kBuiltinRendezvousHost);
};

TEST_F(RendezvousServerTest, ServerListAndTheServerInUse) {
    using List = std::vector<std::string>;
    // The servers field holds the candidates as entered, while server is the first of them with
    // :21116 added if it has no port. From "a.example,nodot,b.example:5" the piece nodot drops out
    // and a.example becomes a.example:21116. A custom value skips the dot test, so localhost
    // passes, and a bracketed IPv6 literal gets no port.
    struct Case {
        const char* name;
        std::string custom;
        std::int32_t serial;
        std::string list;
        List servers;
        std::string server;
    } cases[] = {
        {"nothing set", "", 0, "", {builtin}, builtin + ":21116"},
        {"serial 3 ignores the list", "", 3, "a.example,b.example", {builtin}, builtin + ":21116"},
        {"serial 4 keeps pieces with a dot",
         "",
         4,
         "a.example,nodot,b.example:5",
         {"a.example", "b.example:5"},
         "a.example:21116"},
        {"pieces are not trimmed",
         "",
         4,
         "a.example, b.example",
         {"a.example", " b.example"},
         "a.example:21116"},
        {"empty pieces are dropped", "", 4, ",a.example,,", {"a.example"}, "a.example:21116"},
        {"no piece with a dot", "", 4, "x,y,", {builtin}, builtin + ":21116"},
        {"custom without a port", "my.server", 9, "a.example", {"my.server"}, "my.server:21116"},
        {"custom with a port", "my.server:4000", 0, "", {"my.server:4000"}, "my.server:4000"},
        {"custom IPv6 literal", "[fd00::1]", 0, "", {"[fd00::1]"}, "[fd00::1]"},
        {"custom without a dot", "localhost", 0, "", {"localhost"}, "localhost:21116"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets all three inputs, so nothing carries over from the case before; an empty
        // custom text acts as unset.
        Config::put_option("custom-rendezvous-server", c.custom);
        with_serial_and_list(c.serial, c.list);
        EXPECT_EQ(Config::rendezvous_servers(), c.servers);
        EXPECT_EQ(Config::rendezvous_server(), c.server);
    }
}

TEST_F(RendezvousServerTest, FastestAnsweringServerBecomesTheStoredChoice) {
    with_serial_and_list(4, "a.example,b.example");
    Config::clear_online_state();
    Config::record_latency("a.example", 300);
    EXPECT_EQ(Config2::get().rendezvous_server, "a.example");
    Config::record_latency("b.example", 120);
    EXPECT_EQ(Config2::get().rendezvous_server, "b.example");
    EXPECT_EQ(Config2::load().rendezvous_server, "b.example");
    EXPECT_EQ(Config::rendezvous_server(), "b.example:21116");  // ahead of the list
    auto debug = logged(log::Level::Debug, "zel_common::config");
    // Two improving results give four messages. The new choice is logged at 0 and 2, and the
    // message at 3 lists the latencies known by then.
    ASSERT_EQ(debug.size(), 4u);
    EXPECT_EQ(debug[0], "Update rendezvous_server in config to a.example");
    EXPECT_EQ(debug[2], "Update rendezvous_server in config to b.example");
    EXPECT_EQ(debug[3], "{\"a.example\": 300, \"b.example\": 120}");

    // A slower or failing answer changes nothing; the file is not written again.
    log_.clear();
    std::filesystem::remove(options_file());
    // The 200 improves on the 300 this server had before, but not on the 120 of b.example, so the
    // choice stands.
    Config::record_latency("a.example", 200);
    Config::record_latency("c.example", -1);
    Config::record_latency("d.example", 0);
    EXPECT_EQ(Config2::get().rendezvous_server, "b.example");
    EXPECT_FALSE(exists(options_file()));
    EXPECT_TRUE(logged(log::Level::Debug).empty());

    // A run where every probe fails keeps the earlier choice.
    Config::clear_online_state();
    Config::record_latency("a.example", -1);
    Config::record_latency("b.example", -1);
    EXPECT_EQ(Config2::get().rendezvous_server, "b.example");

    // The custom option outranks even a measured and stored choice.
    Config::put_option("custom-rendezvous-server", "mine.example");
    EXPECT_EQ(Config::rendezvous_server(), "mine.example:21116");
}

// A plain minimum would pick 0 or -1. Neither counts as an answer here, so the record keeps its
// empty choice and no file is written.
TEST_F(RendezvousServerTest, ZeroOrNegativeLatencyIsNeverChosen) {
    Config::record_latency("zero.example", 0);
    Config::record_latency("failed.example", -1);
    EXPECT_EQ(Config2::get().rendezvous_server, "");
    EXPECT_FALSE(exists(options_file()));
}

TEST_F(RendezvousServerTest, OnlineStateIsTheLargestRecordedLatency) {
    // A failure loses to a better result, since the largest of 120 and -1 is 120; -1 comes out
    // when no server did better. With nothing recorded the state is 0, which keeps "not measured"
    // apart from "all failed".
    struct Case {
        std::vector<std::pair<std::string, std::int64_t>> recorded;
        std::int64_t expected;
    } cases[] = {
        {{}, 0},
        {{{"a", 120}, {"b", -1}}, 120},
        {{{"a", -1}}, -1},
        {{{"a", -1}, {"b", 0}}, 0},
        {{{"a", 5}, {"a", -1}}, -1},  // the later result replaces the earlier
    };
    for (const auto& c : cases) {
        Config::clear_online_state();
        for (const auto& [server, latency] : c.recorded) Config::record_latency(server, latency);
        EXPECT_EQ(online_state(), c.expected);
    }
    Config::clear_online_state();
    EXPECT_EQ(online_state(), 0);
}

TEST_F(RendezvousServerTest, PublicServerHosts) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"lumavane.com", true},
        {"rs-ny.lumavane.com", true},
        {"lumavane.com.", true},
        {"rs-ny.lumavane.com.", true},
        {"rs-ny.lumavane.com:21116", true},
        {"https://rs-ny.lumavane.com/path", true},
        {"wss://LUMAVANE.com:21118/ws/id", true},
        {"http://user:pw@lumavane.com", true},
        {"http://lumavane%2Ecom", true},
        {" https://lumavane.com\n", true},
        {" lumavane.com", false},  // the space stays inside "http:// lumavane.com"
        {"http://  lumavane.com", false},
        {"notlumavane.com", false},
        {"lumavane.com.example.org", false},
        {"lumavane.co", false},
        {"http://lumavane.com@example.org", false},
        {"http://example.org/lumavane.com", false},
        {"mything://LUMAVANE.COM", false},  // not a special scheme: no lower-casing
        {"lumavane.com:99999", false},
        {"1.2.3.4", false},
        {"1.2.3.4:21116", false},
        {"[::1]:21116", false},
        {"", false},
        {"http://", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_public_server_host(c.text), c.expected) << c.text;
    // This text has the default port attached, so it also covers the form that callers of
    // rendezvous_server receive.
    EXPECT_TRUE(is_public_server_host(Config::rendezvous_server()));  // the built-in host
}

}  // namespace
}  // namespace zel_common::config::testing
