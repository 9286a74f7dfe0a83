// Connections served through the server's own poller, over real socket pairs.
#include "ipc/connection_poller.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <optional>
#include <vector>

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
    // Serves `conn` until its end: counts its messages, and its end (which must be the peer's).
    void count_messages(IpcConnection conn, int& messages, int& ends) {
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
    // `count` sockets in the poller whose peers wrote a byte that is never read, so that they stay
    // readable; the peers' descriptors.
    std::vector<int> stay_ready(std::vector<PolledSocket>& sockets, int count) {
        std::vector<int> peers;
        for (int i = 0; i < count; ++i) {
            int sv[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
            EXPECT_EQ(::write(sv[1], "x", 1), 1);
            sockets.emplace_back(poller_, sv[0]);
            peers.push_back(sv[1]);
        }
        return peers;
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
        count_messages(std::move(conn), messages, ends);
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

// A peer that stops reading: the reply waits in the poller for room while the other
// connections go on, and arrives whole once the peer reads again.
TEST_F(PollerTest, AReplyToAPeerThatStopsReadingWaitsForRoom) {
    auto [slow, slow_peer] = pair();
    auto [quick, quick_peer] = pair();
    const Data big(msg::Options{StringMap{{"k", std::string(4 << 20, 'x')}}});
    zel_common::Bytes expected;
    {
        std::string text;
        write_data(text, big);
        ASSERT_TRUE(zel_common::FrameCodec().encode(text, expected));
    }
    bool sent = false;
    int echoed = 0;
    asio::co_spawn(
        io_,
        [&, c = std::move(slow)]() mutable -> asio::awaitable<void> {
            EXPECT_TRUE(co_await c.send(big));
            sent = true;
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&, c = std::move(quick)]() mutable -> asio::awaitable<void> {
            for (;;) {
                co_await c.wait_idle();
                auto next = co_await c.next();
                if (!next) co_return;
                EXPECT_TRUE(co_await c.send(Data(msg::Close{})));
                ++echoed;
            }
        },
        asio::detached);
    ASSERT_TRUE(run_until([] { return true; }));
    for (int i = 0; i < 3; ++i) {
        write_frame(quick_peer, kClose);
        EXPECT_TRUE(run_until([&] { return echoed == i + 1; }));
    }
    EXPECT_FALSE(sent);
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> chunk(1 << 16);
    ::fcntl(slow_peer, F_SETFL, O_NONBLOCK);
    EXPECT_TRUE(run_until([&] {
        for (ssize_t n; (n = ::read(slow_peer, chunk.data(), chunk.size())) > 0;)
            got.insert(got.end(), chunk.begin(), chunk.begin() + n);
        return sent && got.size() == expected.size();
    }));
    EXPECT_TRUE(got == expected);
    ::close(slow_peer);
    ::close(quick_peer);
}

// A connection busy elsewhere while its peer sends and hangs up gets both when it waits again;
// a wait that runs out of time leaves the socket to the next one.
TEST_F(PollerTest, ReportsMissedWhileBusyAreNotLost) {
    auto [conn, peer] = pair();
    std::vector<std::string> seen;
    asio::co_spawn(
        io_,
        [&, c = std::move(conn)]() mutable -> asio::awaitable<void> {
            auto none = co_await c.next_timeout(20);
            seen.push_back(none ? "message" : none.error().message);
            asio::steady_timer busy(io_, 100ms);
            co_await busy.async_wait(asio::use_awaitable);
            for (;;) {
                co_await c.wait_idle();
                auto next = co_await c.next();
                seen.push_back(next ? "message" : next.error().message);
                if (!next) co_return;
            }
        },
        asio::detached);
    ASSERT_TRUE(run_until([&] { return seen.size() == 1; }));
    write_frame(peer, kClose);
    ::close(peer);
    EXPECT_TRUE(run_until([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{kDeadlineElapsed, "message", kResetByPeer}));
}

// A socket that made the set ready leaves it after the run time saw that and before the set's
// turn (a handler of the same wake-up ends it): the one socket left is woken for nothing, finds
// nothing to read and still gets its message when it comes.
TEST_F(PollerTest, TheLastSocketLeftIsWokenForNothingAndStillGetsItsMessage) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    auto leaving = std::make_optional<PolledSocket>(poller_, sv[0]);
    bool leaving_woken = false;
    leaving->async_wait(WaitFor::Read, [&](boost::system::error_code) { leaving_woken = true; });

    auto [conn, peer] = pair();
    int messages = 0, ends = 0;
    count_messages(std::move(conn), messages, ends);
    // A socket of the run time's own, ready first, whose handler ends the leaving one.
    asio::local::stream_protocol::socket first(io_), first_peer(io_);
    asio::local::connect_pair(first, first_peer);
    first.async_wait(asio::socket_base::wait_read, [&](boost::system::error_code) {
        leaving.reset();  // out of the set, its waiter dropped
    });
    io_.run_for(20ms);  // everything waits

    ASSERT_EQ(::write(first_peer.native_handle(), "x", 1), 1);
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    io_.run_for(50ms);
    EXPECT_FALSE(leaving);
    EXPECT_FALSE(leaving_woken);
    EXPECT_EQ(messages, 0);

    write_frame(peer, kClose);
    EXPECT_TRUE(run_until([&] { return messages == 1; }));
    ::close(peer);
    EXPECT_TRUE(run_until([&] { return ends == 1; }));
    ::close(sv[1]);
}

// Sockets that stay ready (their waiters wait again without reading) are handed over round
// after round, and a task posted to the run time meanwhile still runs after a bounded number
// of hand-overs, not only once they stop. A single socket is handed over without the set being
// asked, and its waiter waiting again within that hand-over must still make the set be read
// again.
TEST_F(PollerTest, SocketsThatStayReadyLeaveTheRunTimeToItsOtherTasks) {
    constexpr int kLimit = 20000;  // hand-overs after which the waiters stop waiting
    for (int count : {1, 3}) {
        SCOPED_TRACE(count);
        std::vector<PolledSocket> sockets;
        const std::vector<int> peers = stay_ready(sockets, count);
        int wakes = 0;
        std::optional<int> posted_ran_at;
        std::function<void(PolledSocket&)> wait_again = [&](PolledSocket& socket) {
            socket.async_wait(WaitFor::Read, [&](boost::system::error_code ec) {
                if (ec || ++wakes >= kLimit) return;
                if (wakes == 1) asio::post(io_, [&] { posted_ran_at = wakes; });
                wait_again(socket);
            });
        };
        for (auto& socket : sockets) wait_again(socket);
        EXPECT_TRUE(run_until([&] { return wakes >= kLimit && posted_ran_at; }));
        ASSERT_TRUE(posted_ran_at);
        EXPECT_LT(*posted_ran_at, 1000);
        for (int fd : peers) ::close(fd);
    }
}

// A read wait with a serve call: the readable socket is served in the hand-over while the call
// says so, without the waiter being handed anything; once the call hands it back the waiter is
// resumed, and a later plain wait is not offered to the call.
TEST_F(PollerTest, AReadySocketIsServedInPlaceUntilItsServeHandsItBack) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    PolledSocket socket(poller_, sv[0]);
    struct Serving {
        int fd;
        int served = 0;
    } serving{sv[0]};
    ServeReady serve = [](void* context) {
        auto& s = *static_cast<Serving*>(context);
        char bytes[16];
        while (::read(s.fd, bytes, sizeof bytes) > 0) {
        }
        return ++s.served < 3;
    };
    std::optional<boost::system::error_code> woken;
    socket.start_wait([&](boost::system::error_code ec) { woken = ec; }, serve, &serving);
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(::write(sv[1], "x", 1), 1);
        EXPECT_TRUE(run_until([&] { return serving.served == i; }));
    }
    io_.run_for(20ms);  // read dry: nothing more to serve
    EXPECT_EQ(serving.served, 2);
    EXPECT_FALSE(woken);

    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    EXPECT_TRUE(run_until([&] { return woken.has_value(); }));
    EXPECT_FALSE(*woken);
    EXPECT_EQ(serving.served, 3);

    bool woken_again = false;
    socket.async_wait(WaitFor::Read, [&](boost::system::error_code) { woken_again = true; });
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    EXPECT_TRUE(run_until([&] { return woken_again; }));
    EXPECT_EQ(serving.served, 3);
    ::close(sv[1]);
}

// Sockets served in place that stay ready (their serve reads nothing) keep the same bound as
// waiters that wait again: a task posted meanwhile runs after a bounded number of hand-overs.
TEST_F(PollerTest, SocketsServedInPlaceThatStayReadyLeaveTheRunTimeToItsOtherTasks) {
    constexpr int kLimit = 20000;  // hand-overs after which the serve calls hand back
    struct Serving {
        asio::io_context* io;
        int served = 0;
        std::optional<int> posted_ran_at;
    } serving{&io_};
    ServeReady serve = [](void* context) {
        auto& s = *static_cast<Serving*>(context);
        if (++s.served == 1) asio::post(*s.io, [&s] { s.posted_ran_at = s.served; });
        return s.served < kLimit;
    };
    std::vector<PolledSocket> sockets;
    const std::vector<int> peers = stay_ready(sockets, 3);
    int handed_back = 0;
    for (auto& socket : sockets)
        socket.start_wait([&](boost::system::error_code) { ++handed_back; }, serve, &serving);
    EXPECT_TRUE(run_until([&] { return handed_back == 3 && serving.posted_ran_at; }));
    ASSERT_TRUE(serving.posted_ran_at);
    EXPECT_LT(*serving.posted_ran_at, 1000);
    for (int fd : peers) ::close(fd);
}

}  // namespace
}  // namespace lumavane::ipc
