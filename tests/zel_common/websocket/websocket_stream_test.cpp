// Messages over a WebSocket transport against a real WebSocket server: one binary message per
// payload, sealed both ways once a key is installed through the transport stream, and what
// each kind of server message gives the reader.
#include "ws_fixture.hpp"
#include "zel_common/stream/transport_stream.hpp"

namespace zel_common::testing {
namespace {

using Clock = std::chrono::steady_clock;
using log::Level;

// Sends and receives through a transport stream over a real connection while a script tells the
// server what to send, when to read and when to stall. Each test checks the client's results
// inside a coroutine and, where it matters, the server's record of the bytes on the wire
// afterwards. Installing a key changes both directions from that point on, and each direction
// counts its own messages, so scripted sealed messages must carry the numbers the client will
// expect. The limits, closes, drops and time-outs are then checked for what the reader gets first
// and what it gets after that.
KeyExchangeParams params(std::uint32_t version) {
    return KeyExchangeParams{Bytes(32, 1), Bytes(32, 2), 1, version};
}

// Runs `body` with a transport stream connected to `server`.
template <class Body>
void with_stream(const WsServer& server, Body body, std::uint64_t timeout_ms = 5000) {
    // The body is moved into this coroutine's frame because a lambda's coroutine reads its
    // captures through the lambda object, which must outlive it. The stream is a local, so it is
    // destroyed as soon as the body is done.
    run_coro([](std::string url, std::uint64_t timeout_ms, Body body) -> asio::awaitable<void> {
        auto ws = co_await WebSocketTransport::connect(url, timeout_ms);
        // The ASSERT macros of GoogleTest contain a plain return, which a coroutine may not have.
        CO_ASSERT(ws.ok());
        TransportStream stream(std::move(ws.value()));
        co_await body(stream);
    }(server.url(), timeout_ms, std::move(body)));
}

// std::get throws if the stream runs over another carrier. The reference is good only as long as
// the stream is.
WebSocketTransport& transport_of(TransportStream& s) {
    return std::get<WebSocketTransport>(s.carrier());
}

using WebSocketStreamTest = WebSocketTest;

TEST_F(WebSocketStreamTest, EachPayloadIsOneBinaryMessage) {
    WsServer server;
    with_stream(server, [](TransportStream& s) -> asio::awaitable<void> {
        EXPECT_TRUE(s.is_websocket());
        // The empty payload must still be a message of its own, and 100000 bytes no longer fit the
        // 16-bit length form of a frame header.
        for (const auto& payload :
             std::vector<std::string>{"hello", "", std::string(100000, 'x')}) {
            CO_ASSERT((co_await s.send_bytes(text_bytes(payload))).ok());
            EXPECT_EQ(describe(co_await s.next_timeout(5000)), payload);
        }
    });
    auto got = server.events_of("recv");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], R"({"event":"recv","kind":"binary","hex":"68656c6c6f"})");
    EXPECT_EQ(got[1], R"({"event":"recv","kind":"binary","hex":""})");
    EXPECT_EQ(received_bytes(got[2]).size(), 100000u);
}

// Version 0: one key, a sequence per direction starting at 1, the nonce its little-endian
// bytes; checked against libsodium directly on both sides of the wire.
TEST_F(WebSocketStreamTest, SealedTrafficBothWays) {
    const SecretKey key = lumavane::test::key_of(7);
    // The server reads three messages before it sends, and its own two are numbered 1 and 2: the
    // count of one direction does not depend on the other. The final stall keeps the connection
    // open while the client reads.
    std::string script = R"([["recv"],["recv"],["recv"],)";
    script += R"(["send",")" + to_hex(seal(key, 1, text_bytes("from the server"))) + R"("],)";
    script += R"(["send",")" + to_hex(seal(key, 2, text_bytes(""))) + R"("],["stall"]])";
    WsServer server({}, script);
    with_stream(server, [&key](TransportStream& s) -> asio::awaitable<void> {
        CO_ASSERT(s.set_key(key, true, params(0)).ok());
        for (std::string payload : {"first", "second", ""})
            CO_ASSERT((co_await s.send_bytes(text_bytes(payload))).ok());
        // The empty payload is sealed like the others and uses number 3.
        EXPECT_EQ(transport_of(s).cipher()->send_sequence(), 3u);
        EXPECT_EQ(describe(co_await s.next_timeout(5000)), "from the server");
        EXPECT_EQ(describe(co_await s.next_timeout(5000)), "");
        EXPECT_EQ(transport_of(s).cipher()->receive_sequence(), 2u);
    });
    auto got = server.events_of("recv");
    ASSERT_EQ(got.size(), 3u);
    const char* plain[] = {"first", "second", ""};
    for (std::size_t i = 0; i < 3; ++i) {
        Bytes wire = received_bytes(got[i]);
        // The 16 bytes are the tag, so the empty payload is 16 bytes on the wire.
        EXPECT_EQ(wire.size(), std::string_view(plain[i]).size() + 16) << "tag, then ciphertext";
        EXPECT_EQ(open_box(key, i + 1, wire), text_bytes(plain[i])) << i;
        // The same bytes must not open under the next number. The first message opens with 1 and
        // not with 2, which ties each message to its place in the sequence.
        EXPECT_EQ(open_box(key, i + 2, wire), std::nullopt) << "sequence " << i + 1 << " only";
    }
}

// Version 1: one key per direction, derived from the shared key and the transcript.
TEST_F(WebSocketStreamTest, SealedWithDirectionKeys) {
    const SecretKey shared = lumavane::test::key_of(3);
    // Direction 1 is what the client seals with and direction 2 what the server seals with. The
    // stream is given only the shared key and the same parameters, and has to arrive at both keys
    // by itself.
    auto to_server = derive_direction_key(shared, 1, params(1));
    auto to_client = derive_direction_key(shared, 2, params(1));
    ASSERT_TRUE(to_server.ok() && to_client.ok());
    std::string script = R"([["recv"],["send",")" +
                         to_hex(seal(to_client.value(), 1, text_bytes("down"))) +
                         R"("],["stall"]])";
    WsServer server({}, script);
    with_stream(server, [&shared](TransportStream& s) -> asio::awaitable<void> {
        CO_ASSERT(s.set_key(shared, true, params(1)).ok());
        CO_ASSERT((co_await s.send_bytes(text_bytes("up"))).ok());
        EXPECT_EQ(describe(co_await s.next_timeout(5000)), "down");
    });
    ASSERT_TRUE(server.wait_for("recv"));
    Bytes wire = received_bytes(server.events_of("recv")[0]);
    EXPECT_EQ(open_box(to_server.value(), 1, wire), text_bytes("up"));
    // Both directions are at number 1 here, so only the different key can make this fail.
    EXPECT_EQ(open_box(to_client.value(), 1, wire), std::nullopt);
}

// Messages of 0 or 1 byte pass unopened without using a sequence number; one that does not
// open gives "decryption error", uses its number and leaves the stream usable.
TEST_F(WebSocketStreamTest, ShortAndTamperedMessagesWhileSealed) {
    const SecretKey key = lumavane::test::key_of(5);
    Bytes tampered = seal(key, 1, text_bytes("one"));
    // One flipped bit in the last byte is enough for the tag check to fail.
    tampered.back() ^= 1;
    std::string script = R"([["send",""],["send","ab"],["send",")" + to_hex(tampered) + R"("],)";
    // The numbers run on over the failures: the tampered message uses 1 and the 2-byte one uses 2,
    // so the last is sealed with 3 and would not open if either failure had left the count alone.
    script += R"(["send","0102"],["send",")" + to_hex(seal(key, 3, text_bytes("three"))) + R"("],)";
    script += R"(["stall"]])";
    WsServer server({}, script);
    with_stream(server, [&key](TransportStream& s) -> asio::awaitable<void> {
        CO_ASSERT(s.set_key(key, true, params(0)).ok());
        auto empty = co_await s.next_timeout(5000);
        CO_ASSERT(empty.ok() && empty.value());
        EXPECT_TRUE(empty.value()->empty());
        auto one = co_await s.next_timeout(5000);
        CO_ASSERT(one.ok() && one.value());
        EXPECT_EQ(*one.value(), Bytes{0xab});
        // Two messages have been read and the count is still 0, which is why the tampered one was
        // sealed with number 1.
        EXPECT_EQ(transport_of(s).cipher()->receive_sequence(), 0u);
        auto bad = co_await s.next_timeout(5000);
        CO_ASSERT(!bad.ok());
        EXPECT_EQ(bad.error(), (IoError{IoErrorKind::Other, "decryption error"}));
        auto short_box = co_await s.next_timeout(5000);  // 2 bytes: opened, and too short
        CO_ASSERT(!short_box.ok());
        EXPECT_EQ(short_box.error().message, "decryption error");
        EXPECT_EQ(describe(co_await s.next_timeout(5000)), "three");
    });
}

TEST_F(WebSocketStreamTest, TextMessagesArePayloadUntilAKeyIsInstalled) {
    const SecretKey key = lumavane::test::key_of(9);
    std::string script = R"([["text","h\u00e9"],["text","again"],["send",")" +
                         to_hex(seal(key, 1, text_bytes("binary"))) + R"("],["stall"]])";
    WsServer server({}, script);
    log::CaptureSink capture;
    with_stream(server, [&key](TransportStream& s) -> asio::awaitable<void> {
        // The JSON escape stands for one character, which arrives as its two UTF-8 bytes.
        EXPECT_EQ(describe(co_await s.next_timeout(5000)), "h\xc3\xa9");
        CO_ASSERT(s.set_key(key, true, params(0)).ok());
        auto refused = co_await s.next_timeout(5000);
        CO_ASSERT(!refused.ok());
        EXPECT_EQ(refused.error(),
                  (IoError{IoErrorKind::InvalidData,
                           "WebSocket text frame received after encryption was enabled"}));
        // Sealed with number 1, this opens only because the refused text message did not use up a
        // number.
        EXPECT_EQ(describe(co_await s.next_timeout(5000)), "binary");
    });
    EXPECT_TRUE(capture.records_for("zel_common::websocket").empty());
}

TEST_F(WebSocketStreamTest, PingsAndPongsNeverReachTheReader) {
    WsServer server({}, R"([["send","41"],["ping"],["pong"],["send","42"],["stall"]])");
    with_stream(server, [](TransportStream& s) -> asio::awaitable<void> {
        // Hex 41 and 42 are "A" and "B". The second receive must give "B" straight away, with no
        // empty message or error for the ping and the pong between them.
        EXPECT_EQ(describe(co_await s.next_timeout(5000)), "A");
        EXPECT_EQ(describe(co_await s.next_timeout(5000)), "B");
    });
}

TEST_F(WebSocketStreamTest, ACloseMessageEndsTheStreamQuietly) {
    struct Case {
        const char* name;
        std::string script;
    } cases[] = {
        {"normal closure", R"([["send","41"],["close",1000,"bye"]])"},
        {"a code of the application's own", R"([["send","41"],["close",4000,"x"]])"},
        {"no code at all", R"([["send","41"],["raw","8800"],["wait-closed"]])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsServer server({}, c.script);
        log::CaptureSink capture;
        with_stream(server, [](TransportStream& s) -> asio::awaitable<void> {
            EXPECT_EQ(describe(co_await s.next_timeout(5000)), "A");
            EXPECT_EQ(describe(co_await s.next_timeout(5000)), "end");
            // Reading again after the end gives the end again, not an error.
            EXPECT_EQ(describe(co_await s.next_timeout(5000)), "end");
            auto sent = co_await s.send_bytes(text_bytes("late"));
            EXPECT_FALSE(sent.ok());
        });
        EXPECT_TRUE(capture.records_for("zel_common::websocket").empty());
        // The server's record is counted only after it has seen the connection close, when no more
        // messages can come in.
        ASSERT_TRUE(server.wait_for("closed"));
        EXPECT_EQ(server.events_of("recv").size(), 0u) << "nothing sent after the close";
    }
}

TEST_F(WebSocketStreamTest, ADropWithoutCloseIsLoggedOnce) {
    WsServer server({}, R"([["send","41"],["drop"]])");
    log::CaptureSink capture;
    const std::string cause = "connection closed without a closing handshake";
    with_stream(server, [&cause](TransportStream& s) -> asio::awaitable<void> {
        EXPECT_EQ(describe(co_await s.next_timeout(5000)), "A");
        auto dropped = co_await s.next_timeout(5000);
        CO_ASSERT(!dropped.ok());
        EXPECT_EQ(dropped.error(),
                  (IoError{IoErrorKind::Other, "WebSocket protocol error: " + cause}));
        // These receives have no time-out: the stream must remember that it has ended, as waiting
        // for the dropped connection would never finish.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(describe(co_await s.next()), "end");
        auto sent = co_await s.send_bytes(text_bytes("late"));
        CO_ASSERT(!sent.ok());
        EXPECT_EQ(sent.error().message(), "WebSocket connection is already closed");
    });
    auto records = capture.records_for("zel_common::websocket");
    // One line although four receives and a send came up against the drop. It holds the bare
    // cause, without the prefix the reader's error has.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].message, cause);
}

// A receive abandoned at its deadline keeps reading; the next receive gets what it read.
TEST_F(WebSocketStreamTest, AReceiveTimeOutLeavesTheStreamUsable) {
    WsServer server({}, R"([["recv"],["send","6869"],["stall"]])");
    with_stream(server, [](TransportStream& s) -> asio::awaitable<void> {
        auto start = Clock::now();
        // A receive that times out gives the same "end" as a closed stream. The result alone does
        // not tell them apart; here the later messages show that the stream is still alive.
        EXPECT_EQ(describe(co_await s.next_timeout(200)), "end");
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
        start = Clock::now();
        // A time-out of 0 means not waiting at all, rather than waiting without limit.
        EXPECT_EQ(describe(co_await transport_of(s).next_timeout(0)), "end");
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
        CO_ASSERT((co_await s.send_bytes(text_bytes("go"))).ok());
        // The server sends this only after it has received "go", so it comes after both abandoned
        // receives.
        EXPECT_EQ(describe(co_await s.next_timeout(5000)), "hi");
    });
}

// The send time-out is the connect's; a send abandoned at it still goes out whole, and the send
// after it waits for that message without spending a sequence number of its own.
TEST_F(WebSocketStreamTest, ASendTimeOutAgainstAPeerThatDoesNotRead) {
    WsServer server({}, R"([["stall"]])");
    with_stream(
        server,
        [](TransportStream& s) -> asio::awaitable<void> {
            EXPECT_EQ(transport_of(s).send_timeout(), 300u);
            CO_ASSERT(s.set_key(lumavane::test::key_of(1), true, params(0)).ok());
            // 32 MiB, far more than the socket buffers are expected to take, so the send cannot
            // finish while the server does not read.
            const Bytes big(32u << 20, 0);
            auto start = Clock::now();
            auto first = co_await s.send_bytes(big);
            CO_ASSERT(!first.ok());
            EXPECT_EQ(first.error().message(), "deadline has elapsed");
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
            // The message was sealed before the wait, so its number is spent even though the send
            // reports a time-out.
            EXPECT_EQ(transport_of(s).cipher()->send_sequence(), 1u);
            auto second = co_await s.send_bytes(text_bytes("next"));
            CO_ASSERT(!second.ok());
            EXPECT_EQ(second.error().message(), "deadline has elapsed");
            // The second send gave up before sealing. Had it used number 2 without sending
            // anything, the next message would carry 3 while the peer expected 2, and nothing
            // after it would open.
            EXPECT_EQ(transport_of(s).cipher()->send_sequence(), 1u);
        },
        300);
}

// What a server may send past the client's limits ends the stream with a protocol error and
// is never buffered whole.
TEST_F(WebSocketStreamTest, MessagesAndFramesPastTheLimits) {
    const std::string frame_error =
        "WebSocket protocol error: WebSocket frame larger than the 16 MiB limit";
    // A frame may hold 16 MiB, 16777216 bytes, and a whole message 64 MiB: 64 fragments of 1048576
    // bytes make 67108864 and pass, a 65th goes over although each fragment is small. The two huge
    // lengths are sent as bare headers with no payload after them, so the error has to come from
    // the header alone.
    struct Case {
        const char* name;
        // The raw rows are whole frames in hex. In 82 81 the mask bit is set, which a server may
        // not do; c2 sets a reserved bit; 83 is opcode 3, which has no meaning; 897e0080 is a ping
        // of 128 bytes where 125 is the most; 09 is a ping without the final bit; 03ed is close
        // code 1005, which may not be sent in a frame.
        std::string script;
        std::string first;  // what the first receive gives
    } cases[] = {
        {"a frame of exactly 16 MiB", R"([["big",16777216],["stall"]])", "16777216 bytes"},
        {"a frame one byte over", R"([["big",16777217],["stall"]])", frame_error},
        {"a header announcing 2^63 - 1 bytes", R"([["raw","827f7fffffffffffffff"],["stall"]])",
         frame_error},
        {"a header announcing 2^64 - 1 bytes", R"([["raw","827fffffffffffffffff"],["stall"]])",
         frame_error},
        {"a message of 64 MiB in fragments", R"([["fragments",64,1048576],["stall"]])",
         "67108864 bytes"},
        {"a message over 64 MiB in fragments", R"([["fragments",65,1048576],["stall"]])",
         "WebSocket protocol error: The WebSocket message exceeded the locally configured limit"},
        {"a masked frame", R"([["raw","828100000000aa"],["stall"]])", "WebSocket protocol error: "},
        {"reserved bits", R"([["raw","c20141"],["stall"]])", "WebSocket protocol error: "},
        {"an unknown opcode", R"([["raw","830141"],["stall"]])", "WebSocket protocol error: "},
        {"a long ping", R"([["raw","897e0080)" + std::string(256, '0') + R"("],["stall"]])",
         "WebSocket protocol error: "},
        {"a fragmented ping", R"([["raw","090141"],["stall"]])", "WebSocket protocol error: "},
        {"a continuation first", R"([["raw","800141"],["stall"]])", "WebSocket protocol error: "},
        {"text that is not UTF-8", R"([["raw","8102c328"],["stall"]])",
         "WebSocket protocol error: "},
        {"a close code that is not allowed", R"([["raw","880203ed"],["stall"]])",
         "WebSocket protocol error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsServer server({}, c.script);
        with_stream(server, [&c](TransportStream& s) -> asio::awaitable<void> {
            // The time-out is longer than elsewhere because the largest case moves 64 MiB.
            auto r = co_await s.next_timeout(20000);
            std::string got = !r.ok()      ? r.error().message
                              : !r.value() ? "end"
                                           : std::to_string(r.value()->size()) + " bytes";
            EXPECT_TRUE(got.starts_with(c.first)) << got;
            if (!r.ok()) {
                // The error is given once; after it the stream has ended, whatever the server
                // might still send.
                EXPECT_EQ(describe(co_await s.next_timeout(1000)), "end");
            }
        });
    }
}

// A stream dropped while a read and a write of its own are still in flight closes its
// connection; the operations then end without touching what was dropped.
TEST_F(WebSocketStreamTest, DroppedWithOperationsInFlightOverEachKind) {
    for (auto kind : {TlsType::Plain, TlsType::BuiltinTls, TlsType::PlatformTls}) {
        SCOPED_TRACE(tls::tls_type_name(kind));
        WsServer server(kind == TlsType::Plain ? WsServerOptions{} : trusted(), R"([["stall"]])");
        // Seeding the cache makes the connect use this kind at once. Without it BuiltinTls would
        // come first and the PlatformTls case would not test what it names.
        if (kind != TlsType::Plain) tls::upsert_tls_cache(server.url(), kind, false);
        with_stream(
            server,
            [](TransportStream& s) -> asio::awaitable<void> {
                // The abandoned receive leaves its read running, and the send below leaves its
                // write running. The body then returns and the stream is destroyed with both still
                // under way.
                EXPECT_EQ(describe(co_await s.next_timeout(50)), "end");
                auto sent = co_await s.send_bytes(Bytes(32u << 20, 1));
                EXPECT_EQ(sent.error().message(), "deadline has elapsed");
            },
            1500);  // room for a TLS handshake in a sanitizer build
        EXPECT_EQ(server.accepted(), 1);
    }
}

}  // namespace
}  // namespace zel_common::testing
