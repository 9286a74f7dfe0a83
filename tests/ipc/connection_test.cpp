/*
 * Feeds an IpcConnection from the far end of a Unix socket pair and checks what next(),
 * next_timeout() and send() give back. The fixture's run() drives each coroutine to its end on one
 * io_context, so the tests read as sequential code. Bytes written before a read wait in the
 * kernel's buffer, even after the peer has closed, which lets a test queue all its input first and
 * read it afterwards.
 */
#include "ipc/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace lumavane::ipc {
namespace {

namespace asio = boost::asio;

// One end as an IpcConnection, the other as a plain descriptor the test writes bytes to.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        conn_.emplace(UnixSocket(io_, asio::local::stream_protocol(), sv[0]));
        peer_ = sv[1];
    }
    void TearDown() override {
        if (peer_ >= 0) ::close(peer_);
    }
    void write_raw(const std::string& bytes) {
        ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void write_frame(const std::string& text) {
        zel_common::Bytes out;
        ASSERT_TRUE(zel_common::FrameCodec().encode(text, out));
        write_raw(std::string(out.begin(), out.end()));
    }
    void close_peer() {
        ::close(peer_);
        // Tells TearDown that the descriptor is gone, so it is not closed twice.
        peer_ = -1;
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> out;
        auto body = [&](asio::awaitable<T> t) -> asio::awaitable<void> {
            out.emplace(co_await std::move(t));
        };
        // The handler runs inside io_.run(), so an exception from the task comes out of that call
        // instead of leaving `out` silently empty.
        asio::co_spawn(io_, body(std::move(task)), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        // A context that has run out of work stays stopped, and run() would return at once on the
        // second call without this.
        io_.restart();
        io_.run();
        return std::move(*out);
    }
    NextResult next() { return run(conn_->next()); }
    NextResult next_timeout(std::uint64_t ms) { return run(conn_->next_timeout(ms)); }
    static std::string error_of(const NextResult& r) {
        return r ? std::string() : r.error().message;
    }

    // Declared before conn_ so that it is destroyed after it: the connection's socket needs its
    // context alive.
    asio::io_context io_;
    std::optional<IpcConnection> conn_;
    int peer_ = -1;
};

TEST_F(ConnectionTest, FramesThenEndOfStream) {
    write_frame("{\"t\":\"Close\"}\n");
    write_frame("{\"t\":\"Close\"}x");
    write_frame("{\"t\":\"close\"}");
    write_frame("");
    write_frame("{\"t\":\"\\u0053yncConfig\",\"c\":null}");
    write_frame("[\"SyncConfig\",null]");
    close_peer();
    auto a = next();
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->kind(), DataKind::Close);
    // A trailing `x`, a lower-case tag and an empty frame each give a successful result without a
    // message, and the stream goes on.
    for (int i = 0; i < 3; ++i) {
        auto none = next();
        ASSERT_TRUE(none) << i;
        EXPECT_FALSE(*none) << i;
    }
    for (int i = 0; i < 2; ++i) {
        auto sync = next();
        ASSERT_TRUE(sync && *sync);
        EXPECT_EQ((*sync)->kind(), DataKind::SyncConfig);
    }
    EXPECT_EQ(error_of(next()), "reset by the peer");
    EXPECT_EQ(error_of(next()), "reset by the peer");
}

TEST_F(ConnectionTest, PeerClosingInsideAFrame) {
    write_raw("\x01");  // first byte of a 2-byte header
    close_peer();
    EXPECT_EQ(error_of(next()), "bytes remaining on stream");
    // The cut-off frame is reported once; after that the connection gives the ordinary end.
    EXPECT_EQ(error_of(next()), "reset by the peer");
}

TEST_F(ConnectionTest, TimeoutKeepsAPartialFrame) {
    EXPECT_EQ(error_of(next_timeout(0)), "deadline has elapsed");
    zel_common::Bytes frame;
    ASSERT_TRUE(zel_common::FrameCodec().encode(std::string_view("{\"t\":\"SyncConfig\"}"), frame));
    // The text has 18 bytes and a 1-byte header, so this sends the header and four bytes of text.
    write_raw(std::string(frame.begin(), frame.begin() + 5));
    EXPECT_EQ(error_of(next_timeout(20)), "deadline has elapsed");
    write_raw(std::string(frame.begin() + 5, frame.end()));
    auto r = next_timeout(0);
    ASSERT_TRUE(r && *r) << error_of(r);
    EXPECT_EQ((*r)->kind(), DataKind::SyncConfig);
}

TEST_F(ConnectionTest, SendWritesOneFrameWithTheRightHeader) {
    const std::string prefix = "{\"t\":\"SystemInfo\",\"c\":\"";
    for (auto [len, header] : std::vector<std::pair<std::size_t, std::size_t>>{{63, 1}, {64, 2}}) {
        // The prefix has 23 characters and the closing quote and brace two, so 63 needs 38
        // letters.
        const std::string value(len - prefix.size() - 2, 'a');
        const std::string text = prefix + value + "\"}";
        ASSERT_EQ(write_data(Data(msg::SystemInfo{value})), text);
        auto st = run(conn_->send(Data(msg::SystemInfo{value})));
        ASSERT_TRUE(st);
        std::string got(len + header, '\0');
        ASSERT_EQ(::read(peer_, got.data(), got.size()), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got.substr(header), text);
        // The low two bits hold the header size minus one: 0 for 63 bytes of text, 1 for 64.
        EXPECT_EQ(static_cast<unsigned char>(got[0]) & 3u, header - 1);
    }
}

}  // namespace
}  // namespace lumavane::ipc
