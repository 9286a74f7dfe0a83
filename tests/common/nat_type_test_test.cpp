// The NAT type test against a fake rendezvous server on 127.0.0.1 at a port P and at P - 1,
// each answering the port the test's script chooses; the pauses between attempts go through
// an injected sleep.
#include "common/nat_type_test.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "common/public_ipv6.hpp"
#include "support/config_fixture.hpp"
#include "support/fake_rendezvous_server.hpp"
#include "support/hex.hpp"
#include "support/run_async.hpp"
#include "support/test_resolver.hpp"
#include "support/update_world.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/config/records.hpp"

namespace lumavane::common {
namespace {

namespace asio = boost::asio;
using test::FakeRendezvousServer;
using test::FakeRendezvousSession;
using zel_common::config::Config;
using zel_common::log::Level;
using namespace std::chrono_literals;

// What one of the two servers does with a connection.
struct Answer {
    bool key_exchange_first = false;
    bool silent = false;               // reads the request and closes without answering
    std::optional<std::int32_t> port;  // none: the port the client came from
    std::optional<ServerListUpdate> server_list;
};

// A server at P and one at P - 1; they keep the frames and client ports they saw.
class ServerPair {
  public:
    ServerPair(Answer first, Answer second) {
        for (int attempt = 0; attempt < 50 && !second_; ++attempt) {
            first_.emplace(script(first, 0));
            try {
                second_.emplace(script(second, 1), static_cast<std::uint16_t>(first_->port() - 1));
            } catch (const std::exception&) {
                first_.reset();
            }
        }
    }
    std::string target() const { return first_->target(); }
    int connections(int i) const { return i == 0 ? first_->connections() : second_->connections(); }
    std::vector<std::string> frames(int i) const {
        std::lock_guard guard(lock_);
        return frames_[i];
    }
    std::vector<std::uint16_t> client_ports() const {
        std::lock_guard guard(lock_);
        return client_ports_;
    }

  private:
    FakeRendezvousServer::Script script(Answer answer, int i) {
        return [this, answer, i](FakeRendezvousSession& s) -> asio::awaitable<void> {
            // No temporaries inside co_await: g++ 12 destroys them twice.
            const test::KeyOffer offer;
            if (answer.key_exchange_first) co_await s.offer_key(offer);
            auto frame = co_await s.receive();
            {
                std::lock_guard guard(lock_);
                frames_[i].push_back(frame ? test::to_hex(*frame) : "");
                client_ports_.push_back(s.peer().port());
            }
            if (answer.silent) co_return;
            NatProbeResponse response;
            response.port = answer.port.value_or(s.peer().port());
            response.server_list = answer.server_list;
            const auto envelope = RendezvousEnvelope::holding(response);
            co_await s.send(envelope);
            co_await s.receive();  // until the client closes
        };
    }

    mutable std::mutex lock_;
    std::vector<std::string> frames_[2];
    std::vector<std::uint16_t> client_ports_;
    std::optional<FakeRendezvousServer> first_, second_;
};

class NatTypeTestTest : public zel_common::config::testing::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        saved_hosts_ = zel_common::build_settings::probe_hosts();
        // The IPv6 probe that starts beside the test asks a STUN port on [::1] where nothing
        // answers, briefly.
        zel_common::build_settings::set_probe_hosts({"::1", {"stun:[::1]:9"}});
        Ipv6ProbeTiming timing;
        timing.stun_time_limit = 100ms;
        set_ipv6_probe_timing(timing);
        reset_public_ipv6();
        set_nat_test_sleep([this](std::chrono::seconds pause) {
            std::lock_guard guard(lock_);
            pauses_.push_back(pause.count());
            if (on_pause_) on_pause_(pauses_.size());
        });
    }
    void TearDown() override {
        // Nothing was looked up: no probe went for a host off this machine.
        EXPECT_TRUE(resolver_.asked().empty());
        set_nat_test_sleep({});
        set_ipv6_probe_timing({});
        zel_common::build_settings::set_probe_hosts(saved_hosts_);
        ConfigTest::TearDown();
    }
    static void use_server(const std::string& target) {
        Config::put_option("custom-rendezvous-server", target);
    }
    std::vector<std::string> lines(Level level) const {
        return logged(level, "liblumavane::common");
    }

    zel_common::build_settings::ProbeHosts saved_hosts_;
    test::TestResolver resolver_{{}};
    std::mutex lock_;
    std::vector<std::int64_t> pauses_;
    std::function<void(std::size_t)> on_pause_;
};

TEST_F(NatTypeTestTest, DecidesFromTheTwoPorts) {
    struct Case {
        const char* name;
        Answer first, second;
        bool decided;
        std::int32_t stored;
    };
    const Case cases[] = {
        {"the client's own port twice", {}, {}, true, 1},
        {"40000 and 40000", {.port = 40000}, {.port = 40000}, true, 1},
        {"40000 and 40002", {.key_exchange_first = true, .port = 40000}, {.port = 40002}, true, 2},
        {"40000 and 0", {.port = 40000}, {.port = 0}, false, 0},
        {"no second answer", {.port = 40000}, {.silent = true}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config::put_nat_type(0);
        log_.clear();
        ServerPair servers(c.first, c.second);
        use_server(servers.target());
        auto decided = test::run_async(run_nat_type_test_round());
        ASSERT_TRUE(decided) << decided.error().message();
        EXPECT_EQ(*decided, c.decided);
        EXPECT_EQ(Config::nat_type(), c.stored);
        // A stored serial of 0 asks with serial 3, the same request on both connections, both
        // from one local port.
        const std::vector<std::string> request{"a201020803"};
        EXPECT_EQ(servers.frames(0), request);
        EXPECT_EQ(servers.frames(1), request);
        const auto ports = servers.client_ports();
        ASSERT_EQ(ports.size(), 2u);
        EXPECT_EQ(ports[0], ports[1]);
        EXPECT_EQ(Config::option("local-ip-addr"), "127.0.0.1");
        const auto info = lines(Level::Info);
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(info.front(), "Testing nat ...");
        if (c.decided) {
            ASSERT_EQ(info.size(), 2u);
            const std::string name = c.stored == 1 ? "ASYMMETRIC" : "SYMMETRIC";
            EXPECT_TRUE(info[1].starts_with("Tested nat type: " + name + " in ")) << info[1];
            EXPECT_TRUE(info[1].ends_with("s")) << info[1];
        }
        if (c.first.port) {
            EXPECT_EQ(lines(Level::Debug).at(0), "Got nat response from " + servers.target() +
                                                     ": port=" + std::to_string(*c.first.port));
        }
    }
}

TEST_F(NatTypeTestTest, ServerListAndUnansweredFirstConnection) {
    // A server list in the first answer is stored although no type is decided; the second
    // connection is never opened when the first gets no answer.
    ServerListUpdate list;
    list.serial = 5;
    list.rendezvous_servers = {"10.0.0.1", "10.0.0.2"};
    ServerPair listed({.port = 40000, .server_list = list}, {.silent = true});
    use_server(listed.target());
    EXPECT_FALSE(test::run_async(run_nat_type_test_round()).value());
    EXPECT_EQ(Config::option("rendezvous-servers"), "10.0.0.1,10.0.0.2");
    EXPECT_EQ(Config::serial(), 5);

    ServerPair unanswered({.silent = true}, {});
    use_server(unanswered.target());
    EXPECT_FALSE(test::run_async(run_nat_type_test_round()).value());
    EXPECT_EQ(unanswered.connections(0), 1);
    EXPECT_EQ(unanswered.connections(1), 0);
    EXPECT_EQ(Config::nat_type(), 0);
}

TEST_F(NatTypeTestTest, RetriesAfterGrowingPauses) {
    // Nothing listens at the server's port: every attempt fails to connect.
    std::uint16_t closed = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed = probe.local_endpoint().port();
    }
    use_server("127.0.0.1:" + std::to_string(closed));
    on_pause_ = [](std::size_t n) {
        if (n == 10) Config::put_nat_type(2);  // ends the thread after the next attempt
    };
    nat_type_test_thread();
    EXPECT_EQ(pauses_, (std::vector<std::int64_t>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300}));
    const auto errors = lines(Level::Error);
    ASSERT_EQ(errors.size(), 11u);
    EXPECT_TRUE(errors[0].starts_with("test nat: ")) << errors[0];
    EXPECT_FALSE(nat_type_test_running());

    // A failed attempt while a type is already stored ends the thread without a pause.
    pauses_.clear();
    nat_type_test_thread();
    EXPECT_TRUE(pauses_.empty());
    EXPECT_EQ(lines(Level::Error).size(), 12u);
}

TEST_F(NatTypeTestTest, ProxiedOrWebSocketStoresSymmetricWithoutConnecting) {
    for (int road = 0; road < 2; ++road) {
        SCOPED_TRACE(road == 0 ? "proxy" : "websocket");
        Config::put_nat_type(0);
        ServerPair servers({}, {});
        use_server(servers.target());
        if (road == 0) {
            Config::put_socks(zel_common::config::Socks5Server{"127.0.0.1:1", "", ""});
        } else {
            Config::put_socks(std::nullopt);
            Config::put_option("allow-websocket", "Y");
        }
        nat_type_test_thread();
        EXPECT_EQ(Config::nat_type(), 2);
        EXPECT_EQ(servers.connections(0), 0);
        EXPECT_TRUE(lines(Level::Info).empty());
    }
}

TEST_F(NatTypeTestTest, StartsOnlyWhenTheDirectModeChanged) {
    struct Case {
        const char* name;
        bool was_direct;
        bool proxy;
        const char* websocket;
        std::optional<std::int32_t> stored;  // none: nothing starts
    };
    const Case cases[] = {
        {"direct, was direct", true, false, "", std::nullopt},
        {"direct (lower-case y), was direct", true, false, "y", std::nullopt},
        {"direct, was not", false, false, "", 1},
        {"proxy, was direct", true, true, "", 2},
        {"proxy, was not", false, true, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config::put_nat_type(0);
        log_.clear();
        reset_public_ipv6();
        ServerPair servers({}, {});
        use_server(servers.target());
        Config::put_socks(
            c.proxy ? std::optional(zel_common::config::Socks5Server{"127.0.0.1:1", "", ""})
                    : std::nullopt);
        Config::put_option("allow-websocket", c.websocket);
        start_nat_type_test(c.was_direct);
        const std::string ipv6_end = "No STUN server answered for IPv6 within 100ms";
        if (!c.stored) {
            EXPECT_FALSE(log_.wait_for(ipv6_end, 500ms));
            EXPECT_EQ(Config::nat_type(), 0);
            continue;
        }
        // Both threads run: the IPv6 probe and the test.
        EXPECT_TRUE(log_.wait_for(ipv6_end, 10s));
        EXPECT_TRUE(lumavane_test::wait_until([] { return Config::nat_type() != 0; }, 10s));
        EXPECT_EQ(Config::nat_type(), *c.stored);
        EXPECT_TRUE(lumavane_test::wait_until([] { return !nat_type_test_running(); }, 10s));
    }
}

TEST(DurationTextTest, KeepsTheUnitAndDropsTrailingZeros) {
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {0ns, "0ns"},      {800ns, "800ns"},
        {1500ns, "1.5µs"}, {12'500'000ns, "12.5ms"},
        {2s, "2s"},        {1'000'002'000ns, "1.000002s"},
    };
    for (const auto& [duration, text] : cases) EXPECT_EQ(duration_text(duration), text);
}

}  // namespace
}  // namespace lumavane::common
