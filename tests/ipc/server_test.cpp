// The listener of an endpoint, created in-process.
#include "ipc/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/config_fixture.hpp"
#include "zel_common/config/paths.hpp"

namespace lumavane::ipc {
namespace {

namespace asio = boost::asio;
namespace cfg = zel_common::config;

class ListenerTest : public cfg::testing::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // The process id in the name keeps test processes that run at the same time apart.
        cfg::set_app_name("LvListen" + std::to_string(::getpid()));
    }
    void TearDown() override {
        // The parent path is removed, so the whole directory goes along with the socket file, and
        // this runs before the base class tears down.
        std::filesystem::remove_all(
            std::filesystem::path(cfg::Config::ipc_socket_path("_listen")).parent_path());
        ConfigTest::TearDown();
    }
};

TEST_F(ListenerTest, QueuesAsManyPendingConnectionsAsTheSystemAllows) {
    long system_max = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> system_max;
    // If the file cannot be read, system_max stays 0, peers becomes 0 and the test skips below. A
    // system value of 4096 is cut to 2000, which needs a descriptor limit of at least 2064.
    const int peers = static_cast<int>(std::min<long>(system_max, 2000));
    rlimit fds{};
    ::getrlimit(RLIMIT_NOFILE, &fds);
    if (peers <= 1100 || fds.rlim_cur < static_cast<rlim_t>(peers) + 64)
        GTEST_SKIP() << "needs a system backlog above 1100 and descriptors for every peer";

    asio::io_context io;
    // The outer optional tells a coroutine that never finished, which leaves it empty, from one
    // that returned an error.
    std::optional<zel_common::Result<UnixAcceptor>> listener;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { listener = co_await create_ipc_listener("_listen"); },
        asio::detached);
    io.run();
    ASSERT_TRUE(listener && *listener) << (listener ? listener->error().message() : "");

    // Nothing is accepted: every connect waits in the queue or is refused at once.
    const std::string path = cfg::Config::ipc_socket_path("_listen");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    std::vector<int> sockets;
    int refused = 0;
    for (int i = 0; i < peers; ++i) {
        // Non-blocking matters: a Unix connect to a full queue then fails at once, where a
        // blocking one would hang the loop, as nothing here accepts.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ++refused;
    }
    for (int fd : sockets) ::close(fd);
    EXPECT_EQ(refused, 0) << "of " << peers << " non-blocking connects";
}

}  // namespace
}  // namespace lumavane::ipc
