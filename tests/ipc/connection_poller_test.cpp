// Connections served through the server's own poller, over real socket pairs.
#include "ipc/connection_poller.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "ipc/connection.hpp"

namespace lumavane::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class PollerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = ConnectionPoller::create(io_.get_executor());
        ASSERT_TRUE(made);
        poller_ = *made;
    }
    // A served end in the poller and the peer's plain descriptor.
    std::pair<IpcConnection, int> pair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
        return {IpcConnection(PolledSocket(poller_, sv[0])), sv[1]};
    }
    static void write_frame(int fd, const std::string& text) {
        zel_common::Bytes out;
        ASSERT_TRUE(zel_common::FrameCodec().encode(text, out));
        ASSERT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    }
    // Runs the run time until `done` or a deadline.
    template <class F>
    bool run_until(F done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_for(10ms);
        return done();
    }

    asio::io_context io_;
    std::shared_ptr<ConnectionPoller> poller_;
};

constexpr const char* kClose = "{\"t\":\"Close\"}";

TEST_F(PollerTest, ManyConnectionsGetTheirMessagesAndTheirEnds) {
    constexpr int kConns = 200;
    std::vector<int> peers;
    int messages = 0, ends = 0;
    for (int i = 0; i < kConns; ++i) {
        auto [conn, peer] = pair();
        peers.push_back(peer);
        asio::co_spawn(
            io_,
            [&, c = std::move(conn)]() mutable -> asio::awaitable<void> {
                for (;;) {
                    co_await c.wait_idle();
                    auto next = co_await c.next();
                    if (!next) {
                        EXPECT_EQ(next.error().message, kResetByPeer);
                        ++ends;
                        co_return;
                    }
                    ++messages;
                }
            },
            asio::detached);
    }
    ASSERT_TRUE(run_until([] { return true; }));
    for (int round = 0; round < 3; ++round) {
        for (int fd : peers) write_frame(fd, kClose);
        EXPECT_TRUE(run_until([&] { return messages == kConns * (round + 1); })) << messages;
    }
    // The last frame and the end of the stream arrive together.
    for (int fd : peers) {
        write_frame(fd, kClose);
        ::shutdown(fd, SHUT_WR);
    }
    EXPECT_TRUE(run_until([&] { return ends == kConns; })) << ends;
    EXPECT_EQ(messages, kConns * 4);
    for (int fd : peers) ::close(fd);
}

}  // namespace
}  // namespace lumavane::ipc
