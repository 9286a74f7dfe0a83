// The handler's rows that start the network probes, with the probes the service installs: an
// option or proxy write that leaves the direct network mode starts the NAT type test (which
// then stores SYMMETRIC without connecting), also when the option write's reply is abandoned;
// `TestRendezvousServer` starts the server probe. The probes' hosts are on loopback.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include "common/nat_type_test.hpp"
#include "common/public_ipv6.hpp"
#include "common/rendezvous_server_probe.hpp"
#include "ipc/handler.hpp"
#include "support/handler_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/test_resolver.hpp"
#include "support/update_world.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/log_capture.hpp"

namespace lumavane::ipc {
namespace {

namespace asio = boost::asio;
using zel_common::config::Config;
using namespace std::chrono_literals;

constexpr const char* kClosedServer = "127.0.0.1:1";

// An option write: it replaces the whole stored map, so the server stays in it.
Data options_write(const char* allow_websocket) {
    return Data(msg::Options{zel_common::config::OptionMap{
        {"allow-websocket", allow_websocket}, {"custom-rendezvous-server", kClosedServer}}});
}

class HandlerProbesTest : public test::HandlerTest {
  protected:
    void SetUp() override {
        test::HandlerTest::SetUp();
        saved_hosts_ = zel_common::build_settings::probe_hosts();
        zel_common::build_settings::set_probe_hosts({"::1", {"stun:[::1]:9"}});
        common::Ipv6ProbeTiming timing;
        timing.stun_time_limit = 50ms;
        common::set_ipv6_probe_timing(timing);
        common::reset_public_ipv6();
        // A direct test meets a closed loopback port; its first pause ends the retries.
        Config::put_option("custom-rendezvous-server", kClosedServer);
        common::set_nat_test_sleep([](std::chrono::seconds) { Config::put_nat_type(1); });
        handler_services().start_nat_type_test = &common::start_nat_type_test;
        handler_services().spawn_rendezvous_probe_thread = &common::spawn_rendezvous_probe_thread;
    }
    void TearDown() override {
        EXPECT_TRUE(
            lumavane_test::wait_until([] { return !common::nat_type_test_running(); }, 10s));
        EXPECT_TRUE(
            lumavane_test::wait_until([] { return !common::rendezvous_probe_running(); }, 10s));
        // The IPv6 probe thread ends within its race limit.
        if (nat_started_) {
            EXPECT_TRUE(capture_.wait_for("No STUN server answered for IPv6 within 50ms", 5s));
        }
        common::set_nat_test_sleep({});
        common::set_ipv6_probe_timing({});
        zel_common::build_settings::set_probe_hosts(saved_hosts_);
        // Nothing was looked up: no probe went for a host off this machine.
        EXPECT_TRUE(resolver_.asked().empty());
        test::HandlerTest::TearDown();
    }
    static bool symmetric_stored() {
        return lumavane_test::wait_until([] { return Config::nat_type() == 2; }, 10s);
    }

    zel_common::log::CaptureSink capture_;
    zel_common::build_settings::ProbeHosts saved_hosts_;
    test::TestResolver resolver_{{}};
    bool nat_started_ = false;
};

TEST_F(HandlerProbesTest, ChangingTheDirectModeStartsTheNatTest) {
    nat_started_ = true;
    auto test_ended = [] {
        return lumavane_test::wait_until([] { return !common::nat_type_test_running(); }, 10s);
    };
    handle(options_write("Y"));
    EXPECT_TRUE(symmetric_stored());
    EXPECT_TRUE(test_ended());

    // Back to direct: a real test runs (and fails to connect); then a proxy write leaves the
    // direct mode again.
    Config::put_nat_type(0);
    handle(options_write(""));
    EXPECT_TRUE(capture_.wait_for(
        [](const zel_common::log::CapturedRecord& r) {
            return r.message.starts_with("test nat: ");
        },
        10s));
    EXPECT_TRUE(test_ended());
    EXPECT_EQ(Config::nat_type(), 1);
    Config::put_nat_type(0);
    handle(Data(msg::Socks{zel_common::config::Socks5Server{"127.0.0.1:1", "", ""}}));
    EXPECT_TRUE(symmetric_stored());
}

TEST_F(HandlerProbesTest, AnAbandonedOptionsReplyStillStartsTheTest) {
    nat_started_ = true;
    // The handler's reply cannot be written (the peer reads nothing and the socket's buffers
    // are full); its task is dropped while it waits.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<char> fill(4096, 'x');
    while (::send(sv[0], fill.data(), fill.size(), MSG_DONTWAIT) > 0) {
    }
    {
        asio::io_context io(1);
        IpcConnection conn(UnixSocket(io, asio::local::stream_protocol(), sv[0]));
        Data data = options_write("Y");
        asio::co_spawn(io, handle_ipc_message(data, conn), [](std::exception_ptr) {});
        io.run_for(200ms);
        EXPECT_EQ(Config::option("allow-websocket"), "Y");
        EXPECT_FALSE(capture_.contains("server restart"));
    }  // the suspended handler is destroyed with its run time
    EXPECT_TRUE(capture_.contains("server restart"));
    EXPECT_TRUE(symmetric_stored());
    ::close(sv[1]);
}

TEST_F(HandlerProbesTest, TestRendezvousServerStartsTheServerProbe) {
    test::LoopbackServer a([](test::Conn&) {}), b([](test::Conn&) {});
    Config::put_option("custom-rendezvous-server", "");
    Config::put_option("rendezvous-servers", "127.0.0.1:" + std::to_string(a.port()) +
                                                 ",127.0.0.1:" + std::to_string(b.port()));
    Config::put_serial(5);
    EXPECT_EQ(handle(Data(msg::TestRendezvousServer{})), "");
    EXPECT_TRUE(
        lumavane_test::wait_until([&] { return a.accepted() == 1 && b.accepted() == 1; }, 10s));
}

}  // namespace
}  // namespace lumavane::ipc
