// The message handler driven in-process over a socket pair, as a connection of an endpoint
// other than "_service" would reach it, on a temporary HOME. The test thread is the main
// thread and runs the handler's run time, which also runs the work queued to the main thread.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ipc/handler.hpp"
#include "ipc/main_run_loop.hpp"
#include "support/config_fixture.hpp"
#include "support/main_thread_fixture.hpp"
#include "zel_common/bytes_codec.hpp"

namespace lumavane::test {

class HandlerTest : public zel_common::config::testing::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        os::make_current_thread_main();
        reset_main_thread_standins();
        main_run_loop_.emplace(io_);
        saved_services_ = ipc::handler_services();
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        conn_.emplace(ipc::UnixSocket(io_, boost::asio::local::stream_protocol(), sv[0]));
        peer_ = sv[1];
    }
    void TearDown() override {
        conn_.reset();
        ::close(peer_);
        ipc::handler_services() = saved_services_;
        main_run_loop_.reset();
        reset_main_thread_standins();
        ConfigTest::TearDown();
    }
    // Handles `data` to its end and returns the reply's JSON text, or "" when nothing was sent.
    std::string handle(ipc::Data data) {
        auto body = [&]() -> boost::asio::awaitable<void> {
            co_await ipc::handle_ipc_message(data, *conn_);
        };
        boost::asio::co_spawn(io_, body(), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io_.restart();
        io_.run();
        return next_reply();
    }
    // The next frame the handler sent, "" when there is none.
    std::string next_reply() {
        for (;;) {
            if (auto frame = codec_.decode(in_); frame && *frame)
                return std::string((*frame)->begin(), (*frame)->end());
            auto room = in_.prepare(65536);
            ssize_t n = ::recv(peer_, room.data(), room.size(), MSG_DONTWAIT);
            in_.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (n <= 0) return "";
        }
    }

    boost::asio::io_context io_{1};
    std::optional<ipc::MainRunLoop> main_run_loop_;
    std::optional<ipc::IpcConnection> conn_;
    int peer_ = -1;
    zel_common::FrameCodec codec_;
    zel_common::ByteBuffer in_;
    ipc::HandlerServices saved_services_;
};

}  // namespace lumavane::test
