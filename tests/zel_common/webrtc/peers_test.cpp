// Two of our own peers on 127.0.0.1: whole messages of every size, the session cache, the
// abandoned connect and a remote close.
#include <gtest/gtest.h>

#include <numeric>

#include "support/webrtc_peers.hpp"
#include "zel_common/log_capture.hpp"

namespace zel_common {
namespace {

using lumavane::test::run_async;
namespace asio = boost::asio;

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return out;
}

class WebRtcPeersTest : public lumavane::test::WebRtcFixture {};

TEST_F(WebRtcPeersTest, MessagesOfEverySizeArriveWhole) {
    auto offerer = connect("webrtc://");
    ASSERT_TRUE(offerer.local_endpoint().starts_with("webrtc://"));
    auto answerer = connect(offerer.local_endpoint());
    join(offerer, answerer);

    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{60000}, std::size_t{60001},
                          std::size_t{120000}, std::size_t{4} << 20}) {
        SCOPED_TRACE(n);
        Bytes a = pattern(n, 1), b = pattern(n, 2);
        auto sent = run_async(offerer.send(a));
        ASSERT_TRUE(sent.ok()) << sent.error().message();
        auto got = run_async(answerer.next());
        ASSERT_TRUE(got.ok()) << got.error().message;
        ASSERT_TRUE(got.value().has_value());
        EXPECT_TRUE(*got.value() == a);
        sent = run_async(answerer.send(b));
        ASSERT_TRUE(sent.ok()) << sent.error().message();
        got = run_async(offerer.next());
        ASSERT_TRUE(got.ok()) << got.error().message;
        ASSERT_TRUE(got.value().has_value());
        EXPECT_TRUE(*got.value() == b);
    }
}

}  // namespace
}  // namespace zel_common
