// The public IPv6 probe against the packaged STUN server on [::1] and against responders of
// the test's own, with short time limits and an injected clock. The route check's target is
// [::1] (nothing is sent by it); no test reaches a host off this machine.
#include "common/public_ipv6.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/stun_servers.hpp"
#include "support/test_resolver.hpp"
#include "support/update_world.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/log_capture.hpp"

namespace lumavane::common {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v6;
using zel_common::log::Level;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRaceLimit = 600ms;

class PublicIpv6Test : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_hosts_ = zel_common::build_settings::probe_hosts();
        Ipv6ProbeTiming timing;
        timing.now = [this] { return now_; };
        timing.stun_time_limit = kRaceLimit;
        timing.resend_interval = 100ms;
        timing.transaction_limit = 2s;
        set_ipv6_probe_timing(timing);
        reset_public_ipv6();
    }
    void TearDown() override {
        EXPECT_TRUE(resolver_.asked().empty());
        zel_common::build_settings::set_probe_hosts(saved_hosts_);
        set_ipv6_probe_timing({});
        reset_public_ipv6();
    }

    void use_servers(std::vector<std::string> servers, std::string route_target = "::1") {
        zel_common::build_settings::set_probe_hosts({std::move(route_target), std::move(servers)});
    }
    // One whole probe on this thread, the clock moved on far enough for it to run.
    void probe() {
        now_ += kIpv6ProbeSpacing;
        run_ipv6_probe();
    }
    std::vector<std::string> lines(Level level) const {
        std::vector<std::string> out;
        for (const auto& r : log_.records_for("liblumavane::common"))
            if (r.level == level) out.push_back(r.message);
        return out;
    }

    zel_common::log::CaptureSink log_;
    Clock::time_point now_ = Clock::now();
    test::TestResolver resolver_{{}};  // every server is an address: nothing is looked up
    zel_common::build_settings::ProbeHosts saved_hosts_;
};

const stun::MappedAddress kPublic{make_address("2001:db8::42"), 40000};

TEST_F(PublicIpv6Test, TakesThePackagedStunServersAnswer) {
    test::TurnServer turn;
    ASSERT_TRUE(turn.ready()) << turn.why();
    // The server that only knows IPv4 answers first; its query fails and the race goes on.
    test::StunResponder ipv4_only([](const test::StunExchange& x, int) {
        x.send(x.success({make_address("192.0.2.1"), 32853}));
    });
    use_servers({ipv4_only.url(), turn.url()});
    probe();
    const std::string server = "[::1]:" + std::to_string(turn.port());
    EXPECT_EQ(lines(Level::Debug),
              std::vector<std::string>{"Found public IPv6 address via STUN server " + server +
                                       ": [::1]:0"});
    EXPECT_EQ(public_ipv6_address(), (stun::MappedAddress{make_address("::1"), 0}));
    EXPECT_TRUE(lines(Level::Warn).empty());
    EXPECT_TRUE(lumavane_test::wait_until([&] { return ipv4_only.requests() == 1; }, 2s));
}

TEST_F(PublicIpv6Test, OutcomesOfTheRace) {
    struct Case {
        const char* name;
        test::StunResponder::Script script;
        std::vector<std::string> errors, warnings;
        std::optional<stun::MappedAddress> stored;
    };
    auto answer_later = [](const test::StunExchange& x, int) {
        std::this_thread::sleep_for(kRaceLimit + 300ms);
        x.send(x.success(kPublic));
    };
    const Case cases[] = {
        {"ipv4 only",
         [](const test::StunExchange& x, int) {
             x.send(x.success({make_address("192.0.2.1"), 32853}));
         },
         {"Failed to get public IPv6 address: STUN server returned non-IPv6 address: "
          "192.0.2.1:32853"},
         {},
         std::nullopt},
        {"error response",
         [](const test::StunExchange& x, int) {
             stun::Message m;
             m.type = stun::kBindingError;
             m.transaction_id = x.request().transaction_id;
             m.error_code = std::pair{400, std::string("Bad Request")};
             x.send(stun::encode(m));
         },
         {"Failed to get public IPv6 address: STUN server answered with error 400 Bad Request"},
         {},
         std::nullopt},
        {"late", answer_later, {}, {"No STUN server answered for IPv6 within 600ms"}, std::nullopt},
        {"resent request answered",
         [](const test::StunExchange& x, int n) {
             if (n >= 2) x.send(x.success(kPublic));
         },
         {},
         {},
         stun::MappedAddress{kPublic.address, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        reset_public_ipv6();
        test::StunResponder responder(c.script);
        use_servers({responder.url()});
        const auto started = Clock::now();
        probe();
        EXPECT_LT(Clock::now() - started, kRaceLimit + 1s);
        EXPECT_EQ(lines(Level::Error), c.errors);
        EXPECT_EQ(lines(Level::Warn), c.warnings);
        EXPECT_EQ(public_ipv6_address(), c.stored);
    }
}

TEST_F(PublicIpv6Test, StrayAndMismatchedAnswersAreIgnored) {
    // Before its real answer, the server's address sends garbage, a response to another
    // transaction, one with another cookie, one of another type, and a stranger sends a
    // well-formed answer to this very transaction: none of them is taken.
    const stun::MappedAddress steer{make_address("2001:db8::bad"), 1};
    for (bool then_real : {true, false}) {
        SCOPED_TRACE(then_real ? "then the real answer" : "bad answers only");
        log_.clear();
        reset_public_ipv6();
        test::StunResponder responder([&](const test::StunExchange& x, int) {
            x.send({0xde, 0xad, 0xbe, 0xef});
            const auto request = x.request();
            stun::Message other{stun::kBindingSuccess, request.transaction_id, steer, {}, {}};
            other.transaction_id[0] ^= 0xff;
            x.send(stun::encode(other));
            auto cookie = x.success(steer);
            cookie[7] ^= 0x01;
            x.send(cookie);
            const std::uint16_t binding_indication = 0x0011;
            x.send(stun::encode({binding_indication, request.transaction_id, steer, {}, {}}));
            x.send_from_elsewhere(x.success(steer));
            if (then_real) x.send(x.success(kPublic));
        });
        use_servers({responder.url()});
        probe();
        if (then_real) {
            EXPECT_EQ(public_ipv6_address(), (stun::MappedAddress{kPublic.address, 0}));
            EXPECT_EQ(
                lines(Level::Debug),
                std::vector<std::string>{"Found public IPv6 address via STUN server [::1]:" +
                                         std::to_string(responder.port()) + ": [2001:db8::42]:0"});
        } else {
            EXPECT_EQ(public_ipv6_address(), std::nullopt);
            EXPECT_EQ(lines(Level::Warn),
                      std::vector<std::string>{"No STUN server answered for IPv6 within 600ms"});
        }
    }
}

TEST_F(PublicIpv6Test, ProbesAreSixtySecondsApart) {
    test::StunResponder responder(
        [](const test::StunExchange& x, int) { x.send(x.success(kPublic)); });
    use_servers({responder.url()});
    auto probes_run = [&] { return responder.requests(); };
    run_ipv6_probe();
    EXPECT_EQ(probes_run(), 1);
    now_ += 59s;
    run_ipv6_probe();
    EXPECT_EQ(probes_run(), 1);
    now_ += 1s;
    run_ipv6_probe();
    EXPECT_EQ(probes_run(), 2);
    now_ -= 5s;  // a clock that reads earlier than the last probe runs nothing
    run_ipv6_probe();
    EXPECT_EQ(probes_run(), 2);
}

TEST_F(PublicIpv6Test, LocalRouteStep) {
    // A loopback source address is not taken, silently; a route check that cannot be made is
    // a warning; the STUN step runs in both cases.
    test::StunResponder silent([](const test::StunExchange&, int) {});
    use_servers({silent.url()}, "::1");
    probe();
    EXPECT_TRUE(lines(Level::Debug).empty());
    EXPECT_EQ(lines(Level::Warn),
              std::vector<std::string>{"No STUN server answered for IPv6 within 600ms"});
    log_.clear();
    use_servers({"stun:[::1]:not-a-port"}, "not an address");
    probe();
    ASSERT_EQ(lines(Level::Warn).size(), 1u);
    EXPECT_TRUE(lines(Level::Warn)[0].starts_with("Failed to bind IPv6 socket: "));
    EXPECT_EQ(lines(Level::Error),
              std::vector<std::string>{"Failed to get public IPv6 address: invalid STUN server "
                                       "address: [::1]:not-a-port"});

    // Only 2000::/3 counts as public: link-local, unique-local, loopback, multicast and the
    // unspecified address are not.
    const std::pair<const char*, bool> addresses[] = {
        {"2001:db8::1", true},   {"3fff::1", true},
        {"fe80::1", false},      {"fc00::1", false},
        {"fd12:3456::1", false}, {"::1", false},
        {"::", false},           {"ff02::1", false},
        {"4000::1", false},      {"::ffff:192.0.2.1", false}};
    for (const auto& [text, global] : addresses)
        EXPECT_EQ(is_global_unicast(make_address_v6(text)), global) << text;
}

}  // namespace
}  // namespace lumavane::common
