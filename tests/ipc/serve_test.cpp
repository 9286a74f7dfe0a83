// The end of a served connection, over a real socket pair.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include <gtest/gtest.h>

#include "ipc/connection_poller.hpp"
#include "ipc/server.hpp"

namespace lumavane::ipc {
namespace {

namespace asio = boost::asio;

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// A peer that ends its connection while another task is ready (a client that closes and
// connects again): that task runs before the ended connection's socket is closed, and the
// socket is closed once nothing else is left to run.
TEST(ServeTest, AnEndedConnectionIsTakenDownAfterTheTasksThatAreReady) {
    asio::io_context io;
    auto poller = ConnectionPoller::create(io.get_executor());
    ASSERT_TRUE(poller);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    const int served = sv[0];
    ::close(sv[1]);  // the peer is gone before its connection is served
    bool ended = false;
    asio::co_spawn(io, serve_ipc_connection(IpcConnection(PolledSocket(*poller, served)), "_test"),
                   [&](std::exception_ptr) { ended = true; });
    std::optional<bool> open_for_the_ready_task;
    asio::post(io, [&] { open_for_the_ready_task = is_open(served); });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ended && std::chrono::steady_clock::now() < deadline)
        io.run_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ended);
    ASSERT_TRUE(open_for_the_ready_task);
    EXPECT_TRUE(*open_for_the_ready_task);
    EXPECT_FALSE(is_open(served));
}

}  // namespace
}  // namespace lumavane::ipc
