// The fragment format: what a message becomes on the channel and what received fragments give.
#include <gtest/gtest.h>

#include "zel_common/webrtc/fragments.hpp"

namespace zel_common::webrtc {
namespace {

std::vector<Bytes> fragments_of(std::size_t n) {
    Bytes message(n, 7);
    std::vector<Bytes> out;
    for (std::size_t offset = 0;; offset += kFragmentPayload) {
        bool last = false;
        out.push_back(build_fragment(message, offset, last));
        if (last) return out;
    }
}

TEST(WebRtcFragmentsTest, MessagesBecomeFragments) {
    struct Case {
        std::size_t n;
        std::vector<std::pair<std::uint8_t, std::size_t>> fragments;  // header, size
    } cases[] = {
        {0, {{0, 1}}},
        {1, {{0, 2}}},
        {60000, {{0, 60001}}},
        {60001, {{1, 60001}, {0, 2}}},
        {120000, {{1, 60001}, {0, 60001}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<std::pair<std::uint8_t, std::size_t>> got;
        for (const auto& f : fragments_of(c.n)) got.emplace_back(f[0], f.size());
        EXPECT_EQ(got, c.fragments);
    }
}

TEST(WebRtcFragmentsTest, ReceivedFragmentsMakeMessages) {
    struct Case {
        const char* name;
        std::vector<Bytes> fragments;
        std::size_t max = kMaxFrameSize;
        std::optional<Bytes> message;  // after the last fragment
        std::string error;             // of the last fragment
    } cases[] = {
        {"single", {{0, 'a', 'b'}}, kMaxFrameSize, Bytes{'a', 'b'}, ""},
        {"empty", {{0}}, kMaxFrameSize, Bytes{}, ""},
        {"more then end", {{1, 'a'}, {1, 'b'}, {0, 'c'}}, kMaxFrameSize, Bytes{'a', 'b', 'c'}, ""},
        {"end of one byte closes", {{1, 'a'}, {0}}, kMaxFrameSize, Bytes{'a'}, ""},
        {"still assembling", {{1, 'a'}}, kMaxFrameSize, std::nullopt, ""},
        {"bad header",
         {{2, 'a'}},
         kMaxFrameSize,
         std::nullopt,
         "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"},
        {"empty more",
         {{1}},
         kMaxFrameSize,
         std::nullopt,
         "WebRTC FRAG_MORE fragment carries no payload"},
        {"exactly the limit", {{1, 'a', 'b'}, {0, 'c'}}, 3, Bytes{'a', 'b', 'c'}, ""},
        {"over the limit",
         {{1, 'a', 'b'}, {0, 'c', 'd'}},
         3,
         std::nullopt,
         "WebRTC reassembled message exceeded maximum frame size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reassembly r;
        IoResult<std::optional<Bytes>> last = std::optional<Bytes>();
        for (const auto& f : c.fragments) last = r.feed(f, c.max);
        if (c.error.empty()) {
            ASSERT_TRUE(last.ok()) << last.error().message;
            EXPECT_EQ(*last, c.message);
        } else {
            ASSERT_FALSE(last.ok());
            EXPECT_EQ(last.error().kind, IoErrorKind::InvalidData);
            EXPECT_EQ(last.error().message, c.error);
        }
    }
    // a whole message leaves nothing behind for the next
    Reassembly r;
    ASSERT_TRUE(r.feed({1, 'a'}, kMaxFrameSize).ok());
    ASSERT_TRUE(r.feed({0, 'b'}, kMaxFrameSize).ok());
    auto next = r.feed({0, 'c'}, kMaxFrameSize);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, (Bytes{'c'}));
}

}  // namespace
}  // namespace zel_common::webrtc
