// The set-up's pieces that need no second peer: the fingerprint that names a session, the
// congestion-control switch taken from the option, the candidate address filter and the
// local-candidate texts.
#include <gtest/gtest.h>

#include <regex>

#include "support/webrtc_peers.hpp"

namespace zel_common::webrtc {
namespace {

using namespace std::chrono_literals;

// Checks the pieces of a WebRTC set-up one at a time: small builders put together session
// descriptions for the fingerprint reader, literal addresses go through the candidate filter, and
// two fixture tests open an offerer to see what connecting leaves behind. The two fingerprints
// differ, so a result tells which level of the description it was read from. The
// congestion-control switch is a flag outside any one connection, so its test sets it before each
// connect.
const std::string kA =
    "sha-256 "
    "E2:50:9E:2B:5C:80:DB:41:34:BF:B3:3F:1F:46:97:06:40:B4:7E:AE:96:10:E3:F4:65:FC:2C:CF:1C:D5:4D:"
    "76";
const std::string kB =
    "sha-256 "
    "0B:1D:22:95:1F:6A:3C:77:C0:4E:AB:59:D6:08:F2:13:8D:E4:61:3A:97:5C:2B:F0:0E:A8:44:C1:7B:39:D2:"
    "65";

std::string sdp(const std::string& session, const std::string& media) {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + session + media;
}
std::string application(const std::string& attributes, const std::string& mid = "0") {
    return "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:CDKD\r\na=ice-pwd:d0+Pw6DQMVESHFqyUM61BWIU\r\n" +
           attributes + "a=setup:actpass\r\na=mid:" + mid + "\r\na=sctp-port:5000\r\n";
}

TEST(WebRtcSetupTest, TheFingerprintOfAnOffer) {
    // A fingerprint at session level wins over one at media level: the first row holds both kA and
    // kB and gives kA. A bare attribute at session level is an error even though the media section
    // has a good one.
    struct Case {
        const char* name;
        std::string sdp;
        std::string fingerprint;  // or the error
        std::string error;
    } cases[] = {
        {"session level",
         sdp("a=fingerprint:" + kA + "\r\n", application("a=fingerprint:" + kB + "\r\n")), kA, ""},
        {"media level", sdp("", application("a=fingerprint:" + kB + "\r\n")), kB, ""},
        // The stack's parser refuses a fingerprint attribute without a value.
        {"a bare attribute", sdp("a=fingerprint\r\n", application("a=fingerprint:" + kB + "\r\n")),
         "", "Failed to parse SessionDescription. a=fingerprint Expects 2 fields."},
        {"none", sdp("", application("")), "", "SDP fingerprint attribute not found"},
        {"not an SDP", "hello", "", "Failed to parse SessionDescription."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = sdp_fingerprint(c.sdp);
        if (c.error.empty()) {
            ASSERT_TRUE(f.ok()) << f.error().message();
            EXPECT_EQ(*f, c.fingerprint);
        } else {
            ASSERT_FALSE(f.ok());
            EXPECT_TRUE(f.error().message().starts_with(c.error)) << f.error().message();
        }
    }
}

TEST(WebRtcSetupTest, OnlyIpv6LinkLocalAddressesGiveNoCandidates) {
    // The link-local range fe80::/10 is fixed by its first ten bits, so it runs from fe80 to febf:
    // febf:ffff::1 is still inside, fec0::1 is just past the end.
    for (auto [address, allowed] : {std::pair{"fe80::1", false},
                                    {"febf:ffff::1", false},
                                    {"fec0::1", true},
                                    {"2001:db8::1", true},
                                    {"192.168.1.2", true},
                                    {"127.0.0.1", true}}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(stack::candidate_address_allowed(address), allowed);
    }
    // The addresses that are left keep the order of the interfaces.
    EXPECT_EQ(stack::filtered_network_addresses(
                  {{"a", "fe80::1", 64}, {"b", "192.168.1.2", 24}, {"c", "2001:db8::1", 64}}),
              (std::vector<std::string>{"192.168.1.2", "2001:db8::1"}));
}

class WebRtcSetupPeerTest : public lumavane::test::WebRtcFixture {};

TEST_F(WebRtcSetupPeerTest, CongestionControlIsOnOnlyForY) {
    for (auto [value, off] : {std::pair<const char*, bool>{"Y", false},
                              {"N", true},
                              {"y", true},
                              {"YY", true},
                              {nullptr, true}}) {
        SCOPED_TRACE(value ? value : "unset");
        zel_common::config::reset_config_stores_for_test();
        force("ice-servers", "stun:127.0.0.1:9");
        if (value) force("allow-webrtc-congestion-control", value);
        // The flag starts as the opposite of what the row expects, so connect has to write it: for
        // "Y" it goes in as true and must come out false.
        stack::WEBRTC_CONGESTION_CONTROL_OFF.store(!off);
        auto offerer = connect("webrtc://");
        EXPECT_EQ(stack::WEBRTC_CONGESTION_CONTROL_OFF.load(), off);
    }
}

TEST_F(WebRtcSetupPeerTest, LocalCandidatesAreQueuedAsJson) {
    auto offerer = connect("webrtc://");
    EXPECT_EQ(offerer.local_endpoint().find("candidate"), std::string::npos);
    const std::regex shape(
        R"(\{"candidate":"candidate:[^"]+","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null\})");
    std::vector<std::string> texts;
    // Candidates may come after connect has returned, so the queue is polled for up to 10 s.
    // Overwriting texts loses nothing, as the loop goes on only while it is empty.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (texts.empty() && std::chrono::steady_clock::now() < deadline) {
        texts = offerer.take_local_candidates();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(texts.empty());
    for (const auto& t : texts) EXPECT_TRUE(std::regex_match(t, shape)) << t;
}

}  // namespace
}  // namespace zel_common::webrtc
