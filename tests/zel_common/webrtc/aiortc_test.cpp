// Against a WebRTC peer nobody on this project wrote: Debian's aiortc, driven by a small script
// on 127.0.0.1. It offers; our side answers from the endpoint text alone (the test hands our
// candidates to the script, as no part of the product sends them).
#include <gtest/gtest.h>

#include "support/line_process.hpp"
#include "support/webrtc_peers.hpp"
#include "zel_common/log_capture.hpp"

namespace zel_common {
namespace {

using lumavane::test::LineProcess;
using lumavane::test::pattern;
using lumavane::test::run_async;
using namespace std::chrono_literals;

class WebRtcAiortcTest : public lumavane::test::WebRtcFixture {
  protected:
    static std::vector<std::string> script(bool unordered_first) {
        std::vector<std::string> argv{"/usr/bin/python3", LUMAVANE_SOURCE_DIR
                                      "/tests/zel_common/webrtc/scripts/aiortc_offerer.py"};
        if (unordered_first) argv.push_back("--unordered-first");
        return argv;
    }

    // Answers the script's offer and hands it our answer and candidates.
    static WebRtcTransport answer(LineProcess& peer) {
        auto offer = peer.read_until("OFFER ", 20s);
        EXPECT_TRUE(offer.has_value()) << "the script made no offer";
        if (!offer) return WebRtcTransport();
        auto ours = connect(offer->substr(6));
        EXPECT_TRUE(peer.write_line("ANSWER " + ours.local_endpoint()));
        auto deadline = std::chrono::steady_clock::now() + 5s;
        std::size_t sent = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            bool ended = false;
            for (const auto& json : ours.take_local_candidates(&ended)) {
                peer.write_line("CANDIDATE " + lumavane::test::candidate_line(json));
                ++sent;
            }
            if (ended || (sent > 0 && std::chrono::steady_clock::now() > deadline - 4700ms)) break;
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_GT(sent, 0u);
        peer.write_line("END");
        return ours;
    }

    static void exchange(LineProcess& peer, WebRtcTransport& ours) {
        ASSERT_TRUE(peer.read_until("OPEN", 20s)) << "the channel did not open";
        // the script's message, three fragments
        auto got = run_async(ours.next());
        ASSERT_TRUE(got.ok()) << got.error().message;
        ASSERT_TRUE(got.value().has_value());
        EXPECT_TRUE(*got.value() == pattern(150000, 5));
        // ours, four fragments, reassembled there and sent back
        Bytes mine = pattern(200001, 9);
        auto sent = run_async(ours.send(mine));
        ASSERT_TRUE(sent.ok()) << sent.error().message();
        EXPECT_EQ(peer.read_until("GOT ", 20s), "GOT 200001");
        auto back = run_async(ours.next());
        ASSERT_TRUE(back.ok()) << back.error().message;
        ASSERT_TRUE(back.value().has_value());
        EXPECT_TRUE(*back.value() == mine);
    }
};

TEST_F(WebRtcAiortcTest, AnswersItsOfferAndCarriesFragmentedMessagesBothWays) {
    LineProcess peer(script(false));
    auto ours = answer(peer);
    exchange(peer, ours);
}

TEST_F(WebRtcAiortcTest, RefusesAnUnorderedChannelAndTakesTheGoodOneAfterIt) {
    log::CaptureSink capture(log::Level::Debug);
    LineProcess peer(script(true));
    auto ours = answer(peer);
    exchange(peer, ours);
    EXPECT_TRUE(capture.contains(
        "Rejecting WebRTC data channel unordered: not ordered and fully reliable"));
    EXPECT_TRUE(capture.contains("Remote data channel bootstrap ready"));
    EXPECT_TRUE(peer.seen("CLOSED unordered") || peer.read_until("CLOSED unordered", 20s))
        << "the refused channel stayed open";
}

}  // namespace
}  // namespace zel_common
