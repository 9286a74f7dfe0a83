// The rendezvous-server probe against loopback ports: one that accepts, one that is closed and
// one whose accept queue is full (its connections are established only late, past the probe's
// bound, which the test shortens).
#include "common/rendezvous_server_probe.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/config_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/run_async.hpp"
#include "support/test_resolver.hpp"
#include "support/update_world.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/config/rendezvous_server.hpp"

namespace lumavane::common {
namespace {

using zel_common::config::Config;
using zel_common::config::Config2;
using zel_common::config::ONLINE_STATE;
using namespace std::chrono_literals;

constexpr auto kProbeBound = 400ms;

// A listener on 127.0.0.1 whose accept queue is filled at once and never emptied: the SYN of
// any further connection is dropped, so connecting takes until the client gives up.
class FullListener {
  public:
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        for (int i = 0; i < 2; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(c);
        }
        ::usleep(50'000);  // the handshakes of the fillers complete
    }
    ~FullListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

boost::asio::awaitable<bool> probe_one(std::string server) {
    co_await probe_rendezvous_server(std::move(server));
    co_return true;
}

std::string loopback(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

class RendezvousServerProbeTest : public zel_common::config::testing::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        set_rendezvous_probe_timeout(kProbeBound);
    }
    void TearDown() override {
        EXPECT_TRUE(lumavane_test::wait_until([] { return !rendezvous_probe_running(); }, 10s));
        EXPECT_TRUE(resolver_.asked().empty());
        set_rendezvous_probe_timeout(18000ms);
        ConfigTest::TearDown();
    }
    // The configured server list (a serial above 3 makes the store read it).
    static void use_servers(const std::vector<std::string>& servers) {
        std::string list;
        for (const auto& s : servers) list += (list.empty() ? "" : ",") + s;
        Config::put_option("rendezvous-servers", list);
        Config::put_serial(5);
    }
    static zel_common::config::LatencyTable latencies() {
        return ONLINE_STATE.write([](const auto& table) { return table; });
    }
    static std::string current_server() { return Config2::get().rendezvous_server; }
    test::TestResolver resolver_{{}};
};

TEST_F(RendezvousServerProbeTest, TheReachableServerBecomesCurrent) {
    test::LoopbackServer open([](test::Conn&) {});
    FullListener late;
    const std::string open_text = loopback(open.port());
    const std::string closed_text = loopback(closed_port());
    const std::string late_text = loopback(late.port());

    // Each probe alone: microseconds to the open port, -1 for the others.
    for (const auto& server : {open_text, closed_text, late_text})
        test::run_async(probe_one(server));
    auto table = latencies();
    EXPECT_GT(table.at(open_text), 0);
    EXPECT_LT(table.at(open_text), std::chrono::microseconds(kProbeBound).count());
    EXPECT_EQ(table.at(closed_text), -1);
    EXPECT_EQ(table.at(late_text), -1);
    Config::clear_online_state();

    // Together: the open one becomes current, and the table is empty again afterwards.
    use_servers({late_text, closed_text, open_text});
    const auto started = std::chrono::steady_clock::now();
    rendezvous_probe_thread();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kProbeBound + 2s);
    EXPECT_EQ(current_server(), open_text);
    EXPECT_TRUE(latencies().empty());
    EXPECT_TRUE(lumavane_test::wait_until([&] { return open.accepted() == 2; }, 5s));
}

TEST_F(RendezvousServerProbeTest, OneServerIsNotProbed) {
    test::LoopbackServer open([](test::Conn&) {});
    Config::put_option("custom-rendezvous-server", loopback(open.port()));
    Config::record_latency("earlier", 7);
    rendezvous_probe_thread();
    EXPECT_EQ(open.accepted(), 0);
    EXPECT_EQ(latencies().at("earlier"), 7);
}

TEST_F(RendezvousServerProbeTest, RequestsWhileAProbeRunsAreFoldedIntoIt) {
    test::LoopbackServer open([](test::Conn&) {});
    FullListener late;  // holds each run for the probe's bound
    use_servers({loopback(open.port()), loopback(late.port())});
    spawn_rendezvous_probe_thread();
    spawn_rendezvous_probe_thread();
    spawn_rendezvous_probe_thread();
    ASSERT_TRUE(lumavane_test::wait_until([] { return !rendezvous_probe_running(); }, 10s));
    ASSERT_TRUE(lumavane_test::wait_until([&] { return open.accepted() >= 1; }, 5s));
    EXPECT_EQ(open.accepted(), 1);
    // A request after the run has ended starts a new one.
    spawn_rendezvous_probe_thread();
    ASSERT_TRUE(lumavane_test::wait_until([] { return !rendezvous_probe_running(); }, 10s));
    EXPECT_TRUE(lumavane_test::wait_until([&] { return open.accepted() == 2; }, 5s));
    EXPECT_EQ(current_server(), loopback(open.port()));
}

TEST(DefaultRendezvousServerTest, ReturnsTheTextOrTheEmptyOverride) {
    EXPECT_EQ(default_rendezvous_server("10.0.0.1:443"), "10.0.0.1:443");
    EXPECT_EQ(default_rendezvous_server(""), "");
}

}  // namespace
}  // namespace lumavane::common
