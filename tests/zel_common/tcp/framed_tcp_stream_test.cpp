// Framed TCP streams over real loopback connections, with a raw socket as the peer.
#include <sys/socket.h>
#include <unistd.h>

#include <sodium.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "support/framed_peer.hpp"
#include "zel_common/tcp/framed_tcp_stream.hpp"

namespace zel_common {
namespace {

namespace asio = boost::asio;
using lumavane::test::bytes_of;
using lumavane::test::key_of;
using lumavane::test::PeerListener;
using lumavane::test::read_exactly;
using lumavane::test::run_coro;
using lumavane::test::write_all;
using Clock = std::chrono::steady_clock;

// The same number serves as announced and as chosen version. Both ends of a sealed test must pass
// the same value, because version 1 mixes the two into its keys.
KeyExchangeParams params(std::uint32_t version) {
    return KeyExchangeParams{Bytes(32, 1), Bytes(32, 2), version, version};
}

asio::awaitable<FramedTcpStream> connect_to(const PeerListener& listener) {
    auto r = co_await open_tcp_direct(listener.endpoint(), std::nullopt, 5000);
    if (!r) throw std::runtime_error(r.error().full());
    co_return std::move(r.value());
}

// Flattens the three outcomes of a receive into one string. An empty frame gives "" and so differs
// from "end", but a payload that itself read "end" would not, so test messages must avoid such
// texts.
std::string text_of(const Received& r) {
    if (!r) return "error: " + r.error().message;
    if (!r.value()) return "end";
    return std::string(r.value()->begin(), r.value()->end());
}

// Sends `msg` from one stream and returns what the other receives, as text_of shows it.
asio::awaitable<std::string> exchange(FramedTcpStream& from, FramedTcpStream& to, std::string msg) {
    // The payload is a named local, so its bytes stay alive in the coroutine while the send is
    // suspended.
    Bytes payload = bytes_of(msg);
    // The send is awaited to its end before the receive starts, so the message must fit in the
    // socket buffers. Larger ones need a reader running alongside, as in the deadline tests.
    Status sent = co_await from.send(payload);
    if (!sent) co_return "send: " + sent.error().full();
    auto got = co_await to.next();
    co_return text_of(got);
}

TEST(FramedTcpStreamTest, WireFormWithAndWithoutCipher) {
    run_coro([]() -> asio::awaitable<void> {
        PeerListener listener(co_await asio::this_coro::executor);
        auto client = co_await connect_to(listener);
        auto peer = co_await listener.accept();
        // Port 0 would mean that the address was recorded before the system had picked a port.
        EXPECT_NE(client.local_address().port(), 0);
        EXPECT_TRUE(client.local_address().address().is_loopback());

        const Bytes hello = bytes_of("hello");
        Status sent = co_await client.send(hello);
        EXPECT_TRUE(sent.ok());
        Bytes clear = co_await read_exactly(peer, 6);
        EXPECT_EQ(clear, (Bytes{0x14, 'h', 'e', 'l', 'l', 'o'}));

        SecretKey key = key_of(7);
        // Version 0 seals with the given key itself, which lets the test open the frame by hand
        // with key_of(7).
        CO_ASSERT(ChannelCipher::install_key(client.cipher(), key, true, params(0)).ok());
        sent = co_await client.send(hello);
        EXPECT_TRUE(sent.ok());
        Bytes wire = co_await read_exactly(peer, 22);
        CO_ASSERT((wire.size()) == (22u));
        EXPECT_EQ(wire[0], 0x54);  // 21 bytes: 5 + 16
        // Sequence number 1, lowest byte first, then zeros. The clear frame sent before the key
        // was installed has not been counted.
        std::array<std::uint8_t, 24> nonce{1};
        Bytes plain(5);
        // The box starts after the one-byte header, and its 21 bytes open to the five of "hello".
        EXPECT_EQ(crypto_secretbox_open_easy(plain.data(), wire.data() + 1, 21, nonce.data(),
                                             key_of(7).data()),
                  0);
        EXPECT_EQ(plain, bytes_of("hello"));
    }());
}

TEST(FramedTcpStreamTest, ReceivesFramesAndTheEndsOfTheStream) {
    struct Case {
        const char* name;
        Bytes from_peer;
        std::vector<std::string> expected;
    };
    // Each header is the length shifted left by two: 0x0C announces 3 bytes, 0x10 announces 4 and
    // 0x14 announces 5, of which only two arrive. Every list finishes with "end", so after an
    // error the stream counts as finished, and asking once more after the end gives the end again.
    Case cases[] = {
        {"two frames in one segment, closed between frames",
         {0x0C, 'a', 'b', 'c', 0x10, 'd', 'e', 'f', 'g'},
         {"abc", "defg", "end", "end"}},
        {"closed inside a frame", {0x14, 'h', 'e'}, {"error: bytes remaining on stream", "end"}},
        {"empty frame", {0x00}, {"", "end"}},
        {"announced length over the limit",
         {0xFE, 0xFF, 0xFF, 0xFF},
         {"error: Too big packet", "end"}},
    };
    for (const auto& c : cases) {
        run_coro([](const Case& c) -> asio::awaitable<void> {
            PeerListener listener(co_await asio::this_coro::executor);
            auto client = co_await connect_to(listener);
            // The limit of 1048576 bytes is what makes the last row fail on its header alone,
            // before any payload arrives.
            client.codec().set_max_packet_length(1 << 20);
            {
                // The inner scope closes the peer's socket before the client reads at all. The
                // bytes already sent stay readable, and the end of the stream follows them.
                auto peer = co_await listener.accept();
                co_await write_all(peer, c.from_peer);
            }  // closed
            for (const auto& want : c.expected) {
                auto got = co_await client.next();
                EXPECT_EQ(text_of(got), want) << c.name;
            }
        }(c));
    }
}

TEST(FramedTcpStreamTest, SealedBothWaysAndADecryptionErrorKeepsTheStream) {
    run_coro([]() -> asio::awaitable<void> {
        PeerListener listener(co_await asio::this_coro::executor);
        auto client = co_await connect_to(listener);
        auto accepted = co_await listener.accept();
        // Turns off Nagle's algorithm, so small frames are not held back until earlier ones are
        // acknowledged.
        accepted.set_option(tcp::no_delay(true));
        // Read before the socket is moved into the server stream, since afterwards accepted no
        // longer has it.
        tcp::endpoint server_local = accepted.local_endpoint();
        FramedTcpStream server(ByteStream::from_tcp(std::move(accepted)), server_local);
        SecretKey a = key_of(3), b = key_of(3);
        // Same secret and transcript but opposite roles, so that the send key of each end is the
        // receive key of the other.
        CO_ASSERT(ChannelCipher::install_key(client.cipher(), a, true, params(1)).ok());
        CO_ASSERT(ChannelCipher::install_key(server.cipher(), b, false, params(1)).ok());

        // The empty message matters: sealed, it travels as a bare tag and must arrive as an empty
        // frame, not as the end of the stream.
        for (std::string msg : {"one", "", "three"}) {
            EXPECT_EQ(co_await exchange(client, server, msg), msg);
            EXPECT_EQ(co_await exchange(server, client, msg + "!"), msg + "!");
        }
        // A forged frame uses up the client's next receive number; the server skips it too.
        const Bytes forged(20, 0x5A);
        // Goes out as a frame without passing through the cipher, so the server's own send number
        // stands still. After three rounds it is 3, while the client will spend number 4 on the
        // forgery. The discarded encrypt_frame below takes the server to 4 as well, so "after" is
        // sealed under 5.
        Status sent = co_await server.send_raw_timeout(forged);
        EXPECT_TRUE(sent.ok());
        (void)server.cipher()->encrypt_frame(forged);
        // exchange sends "after", but the forged frame is ahead of it in the stream, so the
        // receive reports that one's failure. "after" is still waiting and is picked up by the
        // next receive.
        EXPECT_EQ(co_await exchange(server, client, std::string("after")),
                  "error: decryption error");
        auto after = co_await client.next();
        EXPECT_EQ(text_of(after), "after");
    }());
}

TEST(FramedTcpStreamTest, ConnectFailuresNameTheRemote) {
    run_coro([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::endpoint closed;
        {
            // The listener lives only long enough to be given a port. Once it is closed nothing
            // listens there, and the connect is refused.
            PeerListener listener(ex);
            closed = listener.endpoint();
        }
        auto refused = co_await open_tcp_direct(closed, std::nullopt, 5000);
        CO_ASSERT(!(refused));
        EXPECT_EQ(refused.error().full(),
                  "Failed to connect to 127.0.0.1:" + std::to_string(closed.port()));

        PeerListener listener(ex);
        // An address this machine does not have cannot be bound; nothing leaves the host.
        tcp::endpoint foreign(asio::ip::make_address("192.0.2.1"), 0);
        // The remote is a live listener, so only the local bind can fail here. The error still
        // names the remote, as for a refused connect.
        auto unbindable = co_await open_tcp_direct(listener.endpoint(), foreign, 5000);
        CO_ASSERT(!(unbindable));
        EXPECT_EQ(unbindable.error().full(), "Failed to connect to " + listener.target());

        // Port 0 leaves the port to the system, so only the address can be compared afterwards.
        tcp::endpoint chosen(asio::ip::make_address("127.0.0.1"), 0);
        auto bound = co_await open_tcp_direct(listener.endpoint(), chosen, 5000);
        CO_ASSERT(bound);
        EXPECT_EQ(bound->local_address().address(), chosen.address());
    }());
}

TEST(FramedTcpStreamTest, Ipv6RemoteBindsTheUnspecifiedV6Address) {
    run_coro([]() -> asio::awaitable<void> {
        PeerListener listener(co_await asio::this_coro::executor, /*ipv6=*/true);
        // With no local address given, the family has to follow the remote: a socket bound to an
        // IPv4 address could not connect to an IPv6 one.
        auto r = co_await open_tcp_direct(listener.endpoint(), std::nullopt, 5000);
        CO_ASSERT(r);
        EXPECT_TRUE(r->local_address().address().is_v6());
        EXPECT_NE(r->local_address().port(), 0);

        // An explicit local address of the other family must fail rather than be replaced by a
        // fitting one.
        auto v4_local = co_await open_tcp_direct(
            listener.endpoint(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), 5000);
        CO_ASSERT(!(v4_local));
        // The IPv6 address is put in brackets, so that its colons cannot be confused with the one
        // before the port.
        EXPECT_EQ(v4_local.error().full(),
                  "Failed to connect to [::1]:" + std::to_string(listener.port()));
    }());
}

// A listener whose accept queue is full: further SYNs are dropped, so a connect neither
// succeeds nor fails.
struct FullListener {
    int fd = -1;
    // These connections occupy the accept queue, so they are kept open, never accepted, and closed
    // only by the destructor.
    std::vector<int> fillers;
    std::uint16_t port = 0;
    FullListener() {
        // A plain system socket, so that the length of the listen queue is under the test's
        // control.
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // The bind asked for port 0, so the real one has to be read back. The same address
        // structure, now complete, is the target of the fillers.
        port = ntohs(a.sin_port);
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because once the queue is full a blocking connect would hang in this
            // constructor. Four attempts are more than a queue of length 0 takes in.
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(c);
        }
    }
    ~FullListener() {
        for (int c : fillers) ::close(c);
        ::close(fd);
    }
};

TEST(FramedTcpStreamTest, AConnectThatHangsEndsAtItsTimeout) {
    // Lives outside the coroutine, so the queue stays full for the whole run.
    FullListener full;
    run_coro([](std::uint16_t port) -> asio::awaitable<void> {
        tcp::endpoint remote(asio::ip::make_address("127.0.0.1"), port);
        auto start = Clock::now();
        auto r = co_await open_tcp_direct(remote, std::nullopt, 300);
        auto took = Clock::now() - start;
        CO_ASSERT(!(r));
        EXPECT_EQ(r.error().full(), "Failed to connect to 127.0.0.1:" + std::to_string(port));
        // The connect must have waited for its deadline, less 50 ms of slack, instead of failing
        // at once. The upper bound lies far below the time the system itself would go on retrying.
        EXPECT_GE(took, std::chrono::milliseconds(250));
        EXPECT_LT(took, std::chrono::seconds(10));
    }(full.port));
}

TEST(FramedTcpStreamTest, SendDeadlineKeepsTheUnsentFrameForTheNextSend) {
    run_coro([]() -> asio::awaitable<void> {
        PeerListener listener(co_await asio::this_coro::executor);
        auto client = co_await connect_to(listener);
        auto peer = co_await listener.accept();
        client.set_send_timeout(500);
        // 32 MiB is more than the loopback buffers take while the peer reads nothing, so the send
        // has to stall and meet its deadline.
        Bytes big(32 << 20);
        // The pattern changes from byte to byte, so a piece that is lost or shifted by one shows
        // up in the comparison.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);

        auto start = Clock::now();
        auto st = co_await client.send(big);
        auto took = Clock::now() - start;
        CO_ASSERT(!(st.ok()));
        EXPECT_EQ(st.error().full(), "deadline has elapsed");
        EXPECT_GE(took, std::chrono::milliseconds(450));
        EXPECT_LT(took, std::chrono::seconds(10));
        // The peer may already have the header and part of the payload, so the rest must be kept.
        // A new frame sent in its place would be read as the missing part of this one.
        EXPECT_GT(client.pending_write(), 0u);

        // Once the peer reads again, the cut frame goes out whole, then the next one.
        tcp::endpoint local = peer.local_endpoint();
        FramedTcpStream reader(ByteStream::from_tcp(std::move(peer)), local);
        bool big_ok = false, tail_ok = false;
        // The reader has to run alongside: the next send must first push out the rest of the big
        // frame, which moves only while someone reads. It works on references to this coroutine's
        // locals, so the test waits for it below.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](FramedTcpStream& reader, const Bytes& big, bool& big_ok,
               bool& tail_ok) -> asio::awaitable<void> {
                auto first = co_await reader.next();
                big_ok = first && first.value() && *first.value() == big;
                auto second = co_await reader.next();
                tail_ok = second && second.value() && *second.value() == bytes_of("tail");
            }(reader, big, big_ok, tail_ok),
            asio::detached);
        // With 0 the next send is not cut short, although the remainder of the 32 MiB has to leave
        // before "tail".
        client.set_send_timeout(0);
        const Bytes tail = bytes_of("tail");
        Status sent = co_await client.send(tail);
        EXPECT_TRUE(sent.ok());
        EXPECT_EQ(client.pending_write(), 0u);
        asio::steady_timer settle(co_await asio::this_coro::executor);
        // A finished send only means that the socket has taken the bytes, not that the reader has
        // parsed them. Up to 500 waits of 10 ms give it about five seconds, and awaiting the timer
        // lets it run.
        for (int i = 0; i < 500 && !tail_ok; ++i) {
            settle.expires_after(std::chrono::milliseconds(10));
            co_await settle.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(big_ok);
        EXPECT_TRUE(tail_ok);
    }());
}

// Waits on the run time until `done` holds or about five seconds pass.
asio::awaitable<void> wait_until(const bool& done) {
    asio::steady_timer settle(co_await asio::this_coro::executor);
    // done is a reference that another coroutine changes, so it is looked at afresh each round.
    // Running out of rounds is not reported; the caller must check the result itself.
    for (int i = 0; i < 500 && !done; ++i) {
        settle.expires_after(std::chrono::milliseconds(10));
        co_await settle.async_wait(asio::use_awaitable);
    }
}

TEST(FramedTcpStreamTest, ASealedSendCutByItsDeadlineKeepsThePeerInStep) {
    run_coro([]() -> asio::awaitable<void> {
        PeerListener listener(co_await asio::this_coro::executor);
        auto client = co_await connect_to(listener);
        auto accepted = co_await listener.accept();
        tcp::endpoint server_local = accepted.local_endpoint();
        FramedTcpStream server(ByteStream::from_tcp(std::move(accepted)), server_local);
        SecretKey a = key_of(9), b = key_of(9);
        CO_ASSERT(ChannelCipher::install_key(client.cipher(), a, true, params(1)).ok());
        CO_ASSERT(ChannelCipher::install_key(server.cipher(), b, false, params(1)).ok());

        // The peer reads nothing yet: the first send fills the socket and stays buffered, the
        // second cannot even be buffered before its deadline.
        client.set_send_timeout(300);
        // The first send is sealed under number 1 and cut in mid-frame, but its remainder stays
        // buffered and will still arrive.
        Bytes big(32 << 20, 0x42);
        auto first = co_await client.send(big);
        CO_ASSERT(!first.ok());
        EXPECT_EQ(first.error().full(), "deadline has elapsed");
        const Bytes lost = bytes_of("lost");
        // This frame never reaches the buffer, so it must not cost a sequence number. The peer
        // counts only what arrives: big is 1, "after" is 2 and "later" is 3. Had "lost" taken 2,
        // both later frames would fail to open.
        auto second = co_await client.send(lost);
        CO_ASSERT(!second.ok());
        EXPECT_EQ(second.error().full(), "deadline has elapsed");

        std::vector<std::string> got;
        bool finished = false;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](FramedTcpStream& server, const Bytes& big, std::vector<std::string>& got,
               bool& finished) -> asio::awaitable<void> {
                // Reads exactly as many frames as should arrive. If "lost" were delivered after
                // all, it would take the second place and the final comparison would fail.
                for (int i = 0; i < 3; ++i) {
                    auto r = co_await server.next();
                    // The big frame is recorded under a short name, so a failing comparison does
                    // not print 32 MiB.
                    if (r && r.value() && *r.value() == big)
                        got.push_back("big");
                    else
                        got.push_back(text_of(r));
                }
                finished = true;
            }(server, big, got, finished),
            asio::detached);
        client.set_send_timeout(0);
        for (const char* msg : {"after", "later"}) {
            // The temporary from bytes_of lives until the whole co_await expression is done, so
            // the send may suspend while using it.
            Status sent = co_await client.send(bytes_of(msg));
            EXPECT_TRUE(sent.ok());
        }
        co_await wait_until(finished);
        EXPECT_EQ(got, (std::vector<std::string>{"big", "after", "later"}));
    }());
}

TEST(FramedTcpStreamTest, AResetWhileReadingMarksTheStreamErrored) {
    run_coro([]() -> asio::awaitable<void> {
        PeerListener listener(co_await asio::this_coro::executor);
        auto client = co_await connect_to(listener);
        auto peer = co_await listener.accept();
        bool reset = false;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](tcp::socket& peer, bool& reset) -> asio::awaitable<void> {
                // The delay lets the client's receive start first, so the reset meets a read that
                // is already waiting.
                asio::steady_timer later(co_await asio::this_coro::executor,
                                         std::chrono::milliseconds(50));
                co_await later.async_wait(asio::use_awaitable);
                const Bytes half{0x14, 'h', 'e'};  // half a frame, then a reset
                co_await write_all(peer, half);
                // Lingering for zero seconds makes close() drop the connection with a reset
                // instead of the usual orderly end.
                peer.set_option(asio::socket_base::linger(true, 0));
                peer.close();
                reset = true;
            }(peer, reset),
            asio::detached);
        auto got = co_await client.next();
        EXPECT_TRUE(reset);
        CO_ASSERT(!got);
        // The system's own error text comes through. An orderly close at the same point in a frame
        // gives "bytes remaining on stream" instead.
        EXPECT_EQ(got.error().message, "Connection reset by peer");
        // Errored: the next receive reports the end of the stream.
        EXPECT_EQ(text_of(co_await client.next()), "end");
    }());
}

TEST(FramedTcpStreamTest, SocketsAreBoundCloseOnExecWithReusedPorts) {
    // The context is never run: creating and binding a socket are immediate calls, and the
    // executor is only needed to own it.
    asio::io_context io;
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    auto s = create_tcp_socket(io.get_executor(), local);
    ASSERT_TRUE(s.ok());
    int fd = s->native_handle();
    // With this flag the descriptor is closed when the process executes another program, so a
    // child does not inherit the connection.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // Starts at 0, so an option that is unset or cannot be read fails the check below.
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &v, &len);
    EXPECT_EQ(v, 1);
    // Port 0 was asked for, so a real port here shows that the socket comes back already bound.
    EXPECT_NE(s->local_endpoint().port(), 0);

    auto foreign =
        create_tcp_socket(io.get_executor(), tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0));
    ASSERT_FALSE(foreign.ok());
    // At this level the system's reason is passed on; open_tcp_direct reports the same failure
    // only as "Failed to connect to" with the remote.
    EXPECT_EQ(foreign.error().message, "Cannot assign requested address");
}

}  // namespace
}  // namespace zel_common
