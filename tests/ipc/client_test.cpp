// The client helpers and the listener's alive probe against small in-process endpoints.
#include "ipc/client.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>

#include <gtest/gtest.h>

#include "ipc/server.hpp"
#include "support/config_fixture.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/config/proxy_setting.hpp"

namespace lumavane::ipc {
namespace {

namespace asio = boost::asio;
namespace cfg = zel_common::config;
namespace fs = std::filesystem;

class ClientTest : public cfg::testing::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // The process id in the name keeps test processes that run at the same time under
        // different application names.
        cfg::set_app_name("LvClient" + std::to_string(::getpid()));
    }
    void TearDown() override {
        // Runs after a failed ASSERT too. A directory listed twice, as when a test calls serve
        // twice for one postfix, does no harm: removing a missing path is not an error.
        for (const auto& dir : dirs_) fs::remove_all(dir);
        ConfigTest::TearDown();
    }
    // Listens on the endpoint of `postfix` and answers every message with `answer(message)`
    // (none: stay silent).
    void serve(const std::string& postfix, std::function<std::optional<Data>(const Data&)> answer) {
        const std::string path = cfg::Config::ipc_socket_path(postfix);
        fs::create_directories(fs::path(path).parent_path());
        dirs_.push_back(fs::path(path).parent_path().string());
        // A socket file left at this path would make the bind fail with "address in use".
        fs::remove(path);
        // The acceptor binds and listens at once, so a client can connect before the loop has run.
        // The loop itself only advances while run() drives io_.
        acceptor_.emplace(io_, asio::local::stream_protocol::endpoint(path));
        asio::co_spawn(io_, answer_loop(std::move(answer)), asio::detached);
    }
    // A member, not a lambda: the coroutine must not outlive what it captured.
    asio::awaitable<void> answer_loop(std::function<std::optional<Data>(const Data&)> answer) {
        // One connection is handled at a time and gets at most one reply. The connection closes
        // when conn goes out of scope at the end of each pass.
        for (;;) {
            auto socket = co_await acceptor_->async_accept(asio::use_awaitable);
            IpcConnection conn(std::move(socket));
            auto next = co_await conn.next();
            if (!next || !*next) continue;
            if (auto reply = answer(**next)) {
                (void)co_await conn.send(*reply);
                (void)co_await conn.next();  // until the client hangs up
            } else {
                // The connection is held open in silence, so that the client runs into its own
                // reply limit and does not see an early end of stream. Three seconds outlast the
                // one second that the silent endpoint test measures.
                asio::steady_timer t(io_, std::chrono::seconds(3));
                co_await t.async_wait(asio::use_awaitable);
            }
        }
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        // Drives io_ until the task has its result, then stops it, which leaves the answer loop
        // suspended where it is. The body captures by reference, which works because this frame
        // stays alive until io_.run() returns.
        std::optional<T> out;
        auto body = [&](asio::awaitable<T> t) -> asio::awaitable<void> {
            out.emplace(co_await std::move(t));
            io_.stop();
        };
        asio::co_spawn(io_, body(std::move(task)), asio::detached);
        // An earlier call left the context stopped, and run() on a stopped context returns at once
        // without running the task.
        io_.restart();
        io_.run();
        return std::move(*out);
    }
    // Declared first so that it is destroyed last: the acceptor still needs its context when it
    // closes.
    asio::io_context io_;
    std::optional<asio::local::stream_protocol::acceptor> acceptor_;
    std::vector<std::string> dirs_;
};

TEST_F(ClientTest, ConnectErrors) {
    auto missing = run(ipc_connect_endpoint("/tmp/no-such-dir-lumavane/ipc", 1000));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    // The path has 125 characters, while a Unix socket address on Linux holds 108 bytes, so the
    // length is reported and not the missing file.
    auto long_path = run(ipc_connect_endpoint("/tmp/" + std::string(120, 'x'), 1000));
    ASSERT_FALSE(long_path);
    EXPECT_EQ(long_path.error().message(), "path must be shorter than SUN_LEN");
}

TEST_F(ClientTest, FetchesFallBackToTheLocalConfigurationWithoutAnEndpoint) {
    cfg::Config::put_option("allow-websocket", "Y");
    auto [socks, ws] = run(fetch_socks_ws_over_ipc());
    EXPECT_FALSE(socks);
    EXPECT_EQ(ws, "Y");
    EXPECT_EQ(run(fetch_options_over_ipc()).at("allow-websocket"), "Y");
    EXPECT_FALSE(is_direct_network_mode());
    // Only the case of the letter changes, and the answer flips: the stored "Y" gives false and
    // "y" gives true.
    cfg::Config::put_option("allow-websocket", "y");
    EXPECT_TRUE(is_direct_network_mode());
}

TEST_F(ClientTest, AnsweredFetchIsStored) {
    serve("", [](const Data& d) -> std::optional<Data> {
        if (d.kind() != DataKind::SocksWs) return std::nullopt;
        return Data(
            msg::SocksWs{SocksWsPair{cfg::Socks5Server{"socks5://127.0.0.1:1080", "u", "p"}, "Y"}});
    });
    auto [socks, ws] = run(fetch_socks_ws_over_ipc());
    ASSERT_TRUE(socks);
    EXPECT_EQ(socks->proxy, "socks5://127.0.0.1:1080");
    EXPECT_EQ(ws, "Y");
    // Read from the local configuration, not from the reply: the fetch has written both halves of
    // the answer through.
    EXPECT_EQ(cfg::Config::option("allow-websocket"), "Y");
    EXPECT_EQ(cfg::Config::socks()->username, "u");
}

TEST_F(ClientTest, AliveProbeWantsTheStoredPairOnTheServiceEndpoint) {
    // A SyncConfig reply without a pair does not count as alive. The second endpoint sends a
    // default-constructed pair, and that is enough.
    serve("_service", [](const Data&) -> std::optional<Data> { return Data(msg::SyncConfig{}); });
    EXPECT_FALSE(run(probe_ipc_server_alive("_service")));
    acceptor_.reset();
    io_.restart();
    serve("_service", [](const Data&) -> std::optional<Data> {
        return Data(msg::SyncConfig{SyncConfigPair{}});
    });
    EXPECT_TRUE(run(probe_ipc_server_alive("_service")));
    EXPECT_FALSE(run(probe_ipc_server_alive("_uinput_none")));
}

TEST_F(ClientTest, SilentEndpointGivesTheLocalAnswerAfterTheReplyLimit) {
    serve("", [](const Data&) -> std::optional<Data> { return std::nullopt; });
    const auto start = std::chrono::steady_clock::now();
    auto options = run(fetch_options_over_ipc());
    // The lower bound shows that the fetch really waited for a reply; a refused connection would
    // have fallen back much sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(options.empty());
}

}  // namespace
}  // namespace lumavane::ipc
