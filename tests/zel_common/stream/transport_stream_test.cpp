// The transport stream: key installation on every carrier, sending encoded messages and
// receiving with a time-out over a loopback TCP connection.
#include <sodium.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "common/rendezvous_messages.hpp"
#include "support/framed_peer.hpp"
#include "zel_common/stream/transport_stream.hpp"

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

// Both keys have the 32 bytes that version 1 insists on and the announced version stays at 1, so
// the argument alone decides the outcome. A test that wants a bad transcript alters its own copy.
KeyExchangeParams params(std::uint32_t version) {
    return KeyExchangeParams{Bytes(32, 1), Bytes(32, 2), 1, version};
}

// The envelope cannot fail to encode; this one does, to show that nothing of it is sent.
struct UnencodableMessage {
    Result<Bytes> write_to_bytes() const { return make_error("message cannot be encoded"); }
};

enum class Carrier { Tcp, WebSocket, WebRtc };

// No socket is opened: installing a key does no I/O, so an empty carrier of the right type is
// enough.
TransportStream unconnected(Carrier c) {
    switch (c) {
        case Carrier::Tcp:
            return TransportStream(FramedTcpStream(ByteStream(), tcp::endpoint()));
        case Carrier::WebSocket:
            return TransportStream(WebSocketTransport());
        case Carrier::WebRtc:
            return TransportStream(WebRtcTransport());
    }
    // All three enumerators return inside the switch. This line serves only a value outside the
    // enum, and keeps the function from running off its end.
    return TransportStream(WebRtcTransport());
}

// Hands out the optional itself rather than the cipher, so a caller can tell "no cipher installed"
// (an empty slot) from "this carrier has no slot" (null, the WebRTC case). The pointer reaches
// into the stream's carrier and must not outlive it.
std::optional<ChannelCipher>* cipher_of(TransportStream& s) {
    if (auto* tcp = std::get_if<FramedTcpStream>(&s.carrier())) return &tcp->cipher();
    if (auto* ws = std::get_if<WebSocketTransport>(&s.carrier())) return &ws->cipher();
    return nullptr;
}

TEST(TransportStreamTest, KeyInstallationByVersionOnEveryCarrier) {
    struct Case {
        Carrier carrier;
        std::uint32_t version;
        std::string error;  // empty: succeeds
        bool sealed;        // a cipher is installed afterwards
        // Looked at only when a cipher is present. Version 0 uses the given key both ways and so
        // has no receive key of its own; version 1 derives one key per direction.
        bool separate_keys;
        bool key_installed;  // the WebRTC flag
    };
    const std::string unsupported = "unsupported key exchange version 3";
    Case cases[] = {
        {Carrier::Tcp, 0, "", true, false, false},
        {Carrier::Tcp, 1, "", true, true, false},
        {Carrier::Tcp, 3, unsupported, false, false, false},
        {Carrier::WebSocket, 0, "", true, false, false},
        {Carrier::WebSocket, 1, "", true, true, false},
        {Carrier::WebSocket, 3, unsupported, false, false, false},
        {Carrier::WebRtc, 0, "", false, false, true},
        {Carrier::WebRtc, 1, "key exchange version 1 does not apply to WebRTC", false, false,
         false},
        {Carrier::WebRtc, 3, unsupported, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "carrier " << static_cast<int>(c.carrier) << " version " << c.version);
        // A new stream for every row, so that a cipher or flag left by an earlier row cannot make
        // a later one pass.
        auto stream = unconnected(c.carrier);
        auto r = stream.set_key(key_of(9), true, params(c.version));
        // Success is mapped to the empty string, so one comparison covers the rows that succeed
        // and those that must fail with an exact message.
        EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error);
        if (auto* slot = cipher_of(stream)) {
            // Checked after failures as well: with version 3 the slot must still be empty, not
            // hold a half-made cipher.
            EXPECT_EQ(slot->has_value(), c.sealed);
            if (slot->has_value()) {
                EXPECT_EQ((*slot)->has_receive_key(), c.separate_keys);
            }
        } else {
            EXPECT_EQ(std::get<WebRtcTransport>(stream.carrier()).key_installed(), c.key_installed);
        }
    }
}

TEST(TransportStreamTest, AFailedDerivationKeepsTheFormerCipher) {
    auto stream = unconnected(Carrier::Tcp);
    ASSERT_TRUE(stream.set_key(key_of(1), true, params(0)).ok());
    auto bad = params(1);
    // One byte more than the accepted 32. The version 1 derivation therefore fails at a time when
    // a version 0 cipher is already in the slot.
    bad.second_public_key.resize(33);
    auto r = stream.set_key(key_of(2), true, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "key exchange transcript has a public key of the wrong length");
    auto* slot = cipher_of(stream);
    ASSERT_TRUE(slot->has_value());
    // A version 0 cipher has no receive key, so this tells the former cipher from one made by the
    // failed version 1 call. The next check adds that the key is still key_of(1), not key_of(2).
    EXPECT_FALSE((*slot)->has_receive_key());
    EXPECT_EQ(sodium_memcmp((*slot)->send_key().data(), key_of(1).data(), 32), 0);
}

// The system completes a TCP handshake from the listen queue, so a test can await this connect
// first and call accept() afterwards in the same coroutine.
asio::awaitable<TransportStream> tcp_stream_to(const PeerListener& listener) {
    auto r = co_await open_tcp_direct(listener.endpoint(), std::nullopt, 5000);
    // The coroutine must return a stream and has none to give here, so the failure leaves as an
    // exception with the full error text.
    if (!r) throw std::runtime_error(r.error().full());
    co_return TransportStream(std::move(r.value()));
}

TEST(TransportStreamTest, SendsTheEncodedMessageSealedOnceKeyed) {
    run_coro([]() -> asio::awaitable<void> {
        PeerListener listener(co_await asio::this_coro::executor);
        auto stream = co_await tcp_stream_to(listener);
        auto peer = co_await listener.accept();
        EXPECT_EQ(stream.local_addr(), stream.tcp_stream()->local_address());

        // The encoder's own error must come back unchanged, and no byte may have reached the
        // socket. The read of the next message proves the second part, as stray bytes would come
        // first in it.
        Status st = co_await stream.send(UnencodableMessage{});
        CO_ASSERT(!st.ok());
        EXPECT_EQ(st.error().message(), "message cannot be encoded");

        const auto hello =
            lumavane::common::RendezvousEnvelope::holding(lumavane::common::NatProbeRequest{5});
        st = co_await stream.send(hello);
        EXPECT_TRUE(st.ok());
        Bytes clear = co_await read_exactly(peer, 6);  // nothing of the broken message came first
        // The first byte is the length header: 0x14 is 20, which is 5 << 2, for the five payload
        // bytes that follow.
        EXPECT_EQ(clear, (Bytes{0x14, 0xa2, 0x01, 0x02, 0x08, 0x05}));

        // The key goes in on a live stream that has already sent a clear frame; from the next send
        // on, the same envelope must leave sealed.
        CO_ASSERT(stream.set_key(key_of(4), true, params(1)).ok());
        st = co_await stream.send(hello);
        EXPECT_TRUE(st.ok());
        // One header byte, five payload bytes and the 16-byte tag make 22.
        Bytes sealed = co_await read_exactly(peer, 22);
        CO_ASSERT(sealed.size() == 22u);
        // The header counts the sealed length, not the clear one: 21 << 2 is 84, which still fits
        // in one byte.
        EXPECT_EQ(sealed[0], (5 + 16) << 2);
    }());
}

TEST(TransportStreamTest, ReceiveTimeOutLeavesAPartFrameForTheNextReceive) {
    run_coro([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        PeerListener listener(ex);
        auto stream = co_await tcp_stream_to(listener);
        auto peer = co_await listener.accept();

        auto start = Clock::now();
        auto silent = co_await stream.next_timeout(200);
        auto took = Clock::now() - start;
        // Running out of time is no error: the result is ok but holds no frame.
        EXPECT_TRUE(silent.ok() && !silent.value());
        // The lower bound leaves 10 ms for timer rounding. The upper one is wide so that a busy
        // machine does not fail the test.
        EXPECT_GE(took, std::chrono::milliseconds(190));
        EXPECT_LT(took, std::chrono::seconds(5));

        // 0x18 is 6 << 2, so the header announces six bytes while only two come with it; the other
        // four are held back.
        const Bytes first_half{0x18, 'a', 'b'}, second_half{'c', 'd', 'e', 'f'};
        co_await write_all(peer, first_half);
        // The time-out now strikes inside a frame. The three bytes already read must stay
        // buffered: if they were dropped, the next receive would take 'c' for a length header.
        auto cut = co_await stream.next_timeout(200);
        EXPECT_TRUE(cut.ok() && !cut.value());

        asio::steady_timer later(ex, std::chrono::milliseconds(50));
        // The coroutine gets its values as parameters, not captures, because the lambda object is
        // gone at the end of this statement while the coroutine runs on. The references point to
        // locals of the awaiting test, which waits below for the bytes written here.
        asio::co_spawn(
            ex,
            [](asio::steady_timer& later, tcp::socket& peer,
               const Bytes& rest) -> asio::awaitable<void> {
                co_await later.async_wait(asio::use_awaitable);
                co_await write_all(peer, rest);
            }(later, peer, second_half),
            asio::detached);
        auto whole = co_await stream.next();
        CO_ASSERT(whole.ok() && whole.value());
        EXPECT_EQ(*whole.value(), bytes_of("abcdef"));

        // A frame that is already there comes back before the deadline.
        const Bytes ready{0x08, 'o', 'k'};
        co_await write_all(peer, ready);
        auto quick = co_await stream.next_timeout(5000);
        CO_ASSERT(quick.ok() && quick.value());
        EXPECT_EQ(*quick.value(), bytes_of("ok"));
    }());
}

TEST(TransportStreamTest, TheLargestTimeOutsDoNotOverflowTheDeadlines) {
    run_coro([]() -> asio::awaitable<void> {
        // This many milliseconds does not fit a signed 64-bit count of nanoseconds. A deadline
        // computed by plain addition could wrap into the past and expire at once, so connect, send
        // and receive are each tried with it.
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        PeerListener listener(co_await asio::this_coro::executor);
        auto opened = co_await open_tcp_direct(listener.endpoint(), std::nullopt, kMax);
        CO_ASSERT(opened.ok());
        TransportStream stream(std::move(opened.value()));
        auto peer = co_await listener.accept();
        stream.tcp_stream()->set_send_timeout(kMax);
        const Bytes hi = bytes_of("hi");
        Status sent = co_await stream.send_bytes(hi);
        EXPECT_TRUE(sent.ok());
        Bytes wire = co_await read_exactly(peer, 3);
        // The client's own frame is sent back to it: one header byte and "hi". The receive path
        // thus reads exactly what the send path wrote.
        co_await write_all(peer, wire);
        auto back = co_await stream.next_timeout(kMax);
        CO_ASSERT(back.ok() && back.value());
        EXPECT_EQ(*back.value(), hi);
    }());
}

}  // namespace
}  // namespace zel_common
