// Two of our own peers on 127.0.0.1: whole messages of every size, what a peer's raw channel
// messages give, the send time-outs, the session cache, the abandoned connect and remote close.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/webrtc_peers.hpp"
#include "zel_common/log_capture.hpp"

namespace zel_common {
namespace {

using lumavane::test::pattern;
using lumavane::test::run_async;
namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string error_of(const Status& s) {
    return s.ok() ? "" : s.error().message();
}

class WebRtcPeersTest : public lumavane::test::WebRtcFixture {
  protected:
    struct Pair {
        WebRtcTransport offerer, answerer;
    };
    Pair pair(std::uint64_t timeout_ms = 10000) {
        auto offerer = connect("webrtc://", timeout_ms);
        auto answerer = connect(offerer.local_endpoint(), timeout_ms);
        join(offerer, answerer);
        return {std::move(offerer), std::move(answerer)};
    }
    // Waits for the channel to open through a first message.
    static void open(Pair& p) {
        ASSERT_EQ(error_of(run_async(p.offerer.send(Bytes{'h'}))), "");
        auto got = run_async(p.answerer.next());
        ASSERT_TRUE(got.ok() && got.value() && *got.value() == Bytes{'h'});
    }
};

TEST_F(WebRtcPeersTest, MessagesOfEverySizeArriveWhole) {
    auto p = pair();
    ASSERT_TRUE(p.offerer.local_endpoint().starts_with("webrtc://"));
    EXPECT_FALSE(p.offerer.session_fingerprint().empty());
    EXPECT_EQ(p.offerer.session_fingerprint(), p.answerer.session_fingerprint());

    // sizes, and the channel bytes each one costs: a header byte per 60,000
    for (auto [n, channel_bytes] : {std::pair<std::size_t, std::size_t>{0, 1},
                                    {1, 2},
                                    {60000, 60001},
                                    {60001, 60003},
                                    {120000, 120002},
                                    {std::size_t{4} << 20, (std::size_t{4} << 20) + 70}}) {
        SCOPED_TRACE(n);
        Bytes a = pattern(n, 1), b = pattern(n, 2);
        auto before = p.answerer.bytes_received();
        ASSERT_EQ(error_of(run_async(p.offerer.send(a))), "");
        auto got = run_async(p.answerer.next());
        ASSERT_TRUE(got.ok()) << got.error().message;
        ASSERT_TRUE(got.value().has_value());
        EXPECT_TRUE(*got.value() == a);
        EXPECT_EQ(p.answerer.bytes_received() - before, channel_bytes);
        ASSERT_EQ(error_of(run_async(p.answerer.send(b))), "");
        got = run_async(p.offerer.next());
        ASSERT_TRUE(got.ok()) << got.error().message;
        ASSERT_TRUE(got.value().has_value());
        EXPECT_TRUE(*got.value() == b);
    }

    // too long for the fragment format: refused before anything is sent
    Bytes small(1);
    std::span<const std::uint8_t> huge(small.data(), std::size_t{1} << 30);  // never read
    EXPECT_EQ(error_of(run_async(p.offerer.send(huge))), "Overflow");
    ASSERT_EQ(error_of(run_async(p.offerer.send(Bytes{'z'}))), "");
    auto got = run_async(p.answerer.next());
    ASSERT_TRUE(got.ok() && got.value() && *got.value() == Bytes{'z'});
}

TEST_F(WebRtcPeersTest, WhatAPeersRawMessagesGive) {
    struct Case {
        const char* name;
        std::vector<Bytes> raw;
        std::optional<Bytes> message;  // a message, or nothing: the end of the stream
        std::string error;             // or this error
        IoErrorKind kind = IoErrorKind::Other;
    } cases[] = {
        {"assembled", {{1, 'a'}, {1, 'b'}, {0}}, Bytes{'a', 'b'}, ""},
        {"lone end", {{0}}, Bytes{}, ""},
        {"empty message ends the stream", {{1, 'a'}, {}}, std::nullopt, ""},
        {"bad header",
         {{2, 'a'}},
         std::nullopt,
         "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE",
         IoErrorKind::InvalidData},
        {"empty more",
         {{1}},
         std::nullopt,
         "WebRTC FRAG_MORE fragment carries no payload",
         IoErrorKind::InvalidData},
        {"over the read",
         {Bytes(70000, 0)},
         std::nullopt,
         "data channel read error: 70000 byte message does not fit the 65536 byte read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = pair();
        open(p);
        auto raw = p.offerer.data_channel_for_test();
        for (const auto& m : c.raw) ASSERT_TRUE(raw->send(m).ok());
        auto got = run_async(p.answerer.next());
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().message;
            EXPECT_EQ(got.value(), c.message);
            if (c.message) continue;
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message, c.error);
            EXPECT_EQ(got.error().kind, c.kind);
        }
        // a receive that gives no message gives the stream up
        ASSERT_TRUE(wait_until([&] {
            auto again = run_async(p.answerer.next());
            return !again.ok() && again.error().message == "WebRTC connection closed: closed";
        }));
    }
}

TEST_F(WebRtcPeersTest, ExtraAndUnreliableRemoteChannelsAreClosed) {
    log::CaptureSink capture(log::Level::Debug);
    auto p = pair();
    open(p);
    // The stack lets a connected peer open further channels without a new negotiation.
    auto pc = p.offerer.peer_connection_for_test();
    auto extra = pc->create_data_channel("extra");
    auto loose = pc->create_data_channel("loose", false);
    ASSERT_TRUE(extra.ok() && loose.ok());
    EXPECT_TRUE(capture.wait_for("Ignoring extra WebRTC data channel extra", 10s));
    EXPECT_TRUE(capture.wait_for(
        "Rejecting WebRTC data channel loose: not ordered and fully reliable", 10s));
    // The close travels through the stack's own threads, which a loaded machine can hold up
    // for seconds.
    for (auto* channel : {&extra.value(), &loose.value()})
        EXPECT_TRUE(wait_until([&] { return (*channel)->pop().ended; }, 30s))
            << (*channel)->label() << " stayed open";
    // the first channel still carries the stream
    ASSERT_EQ(error_of(run_async(p.offerer.send(Bytes{'k'}))), "");
    auto got = run_async(p.answerer.next());
    ASSERT_TRUE(got.ok() && got.value() && *got.value() == Bytes{'k'});
}

TEST_F(WebRtcPeersTest, SendTimeOuts) {
    // no answer ever reaches the offerer: its channel never opens
    auto lonely = connect("webrtc://", 200);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(run_async(lonely.send(Bytes{1}))), "WebRTC connect timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

    // A message the stack's send queue cannot take within the time-out cuts the stream: its
    // peer connection is closed and later sends fail.
    auto quick = connect("webrtc://", 5);
    auto patient = connect(quick.local_endpoint());
    join(quick, patient);
    Pair p{std::move(patient), std::move(quick)};
    open(p);  // the patient side opens
    std::swap(p.offerer, p.answerer);
    EXPECT_EQ(error_of(run_async(p.offerer.send(Bytes(std::size_t{16} << 20, 1)))),
              "WebRTC send timeout");
    ASSERT_TRUE(wait_until([&] {
        auto s = error_of(run_async(p.offerer.send(Bytes{1})));
        return s == "WebRTC connection closed: closed";
    }));
}

TEST_F(WebRtcPeersTest, RemoteClose) {
    auto p = pair();
    open(p);
    { WebRtcTransport gone = std::move(p.offerer); }  // dropping it closes its peer connection
    auto got = run_async(p.answerer.next());
    if (got.ok())
        EXPECT_FALSE(got.value().has_value());  // the channel ended
    else
        EXPECT_TRUE(got.error().message.starts_with("WebRTC connection closed: "))
            << got.error().message;
    ASSERT_TRUE(wait_until([&] {
        return error_of(run_async(p.answerer.send(Bytes{1})))
            .starts_with("WebRTC connection closed: ");
    }));
}

TEST_F(WebRtcPeersTest, TheSessionCache) {
    log::CaptureSink capture(log::Level::Debug);
    auto offerer = connect("webrtc://");
    const std::string key = "answer:" + offerer.session_fingerprint();

    auto first = connect(offerer.local_endpoint());
    auto second = connect(offerer.local_endpoint());
    EXPECT_EQ(capture.count("Start webrtc with cached peer"), 1u);
    EXPECT_TRUE(first.shares_session_with(second));
    EXPECT_EQ(first.local_endpoint(), second.local_endpoint());

    // another relay-only wish: a new session replaces the entry
    auto relay = connect(offerer.local_endpoint(), 10000, true);
    EXPECT_TRUE(capture.contains("Ignoring cached webrtc peer (relay_only false, wanted true)"));
    EXPECT_FALSE(relay.shares_session_with(first));
    auto keys = webrtc::session_keys_for_test();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 1);

    // a closed session leaves the table and is never handed out again
    { WebRtcTransport gone = std::move(relay); }
    ASSERT_TRUE(capture.wait_for("WebRTC session removed key: " + key, 10s));
    capture.clear();
    auto fresh = connect(offerer.local_endpoint(), 10000, true);
    EXPECT_FALSE(capture.contains("Start webrtc with cached peer"));
    EXPECT_FALSE(fresh.shares_session_with(first));

    // the offering side's entry is stored, never looked up
    keys = webrtc::session_keys_for_test();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "offer:" + offerer.session_fingerprint()), 1);
}

TEST_F(WebRtcPeersTest, AnAbandonedConnectClosesItsSession) {
    log::CaptureSink capture(log::Level::Debug);
    auto offerer = connect("webrtc://");
    const std::string key = "answer:" + offerer.session_fingerprint();
    // the caller stops waiting at once; the set-up goes on and its hand-off is dropped untaken
    auto abandoned = run_async([](std::string endpoint) -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
        auto r = co_await (WebRtcTransport::connect(std::move(endpoint), 10000, false) ||
                           timer.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
    }(offerer.local_endpoint()));
    ASSERT_TRUE(abandoned);
    EXPECT_TRUE(capture.wait_for("WebRTC session removed key: " + key, 10s));
    auto keys = webrtc::session_keys_for_test();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 0);

    // Two streams of one cached session: dropping either closes the peer connection of both.
    auto claimed = connect(offerer.local_endpoint());
    join(offerer, claimed);
    ASSERT_EQ(error_of(run_async(offerer.send(Bytes{'x'}))), "");
    auto got = run_async(claimed.next());
    ASSERT_TRUE(got.ok() && got.value() && *got.value() == Bytes{'x'});
    capture.clear();
    {
        auto again = connect(offerer.local_endpoint());
        EXPECT_TRUE(capture.contains("Start webrtc with cached peer"));
        EXPECT_TRUE(again.shares_session_with(claimed));
    }
    ASSERT_TRUE(wait_until([&] {
        return error_of(run_async(claimed.send(Bytes{1}))) == "WebRTC connection closed: closed";
    }));
}

}  // namespace
}  // namespace zel_common
