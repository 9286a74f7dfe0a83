// The endpoint text and the ICE server list of the option "ice-servers".
#include <gtest/gtest.h>

#include "zel_common/log_capture.hpp"
#include "zel_common/password_security.hpp"
#include "zel_common/webrtc/endpoint.hpp"

namespace zel_common::webrtc {
namespace {

std::string decoded_json(const std::string& endpoint) {
    auto json = decode_webrtc_endpoint(endpoint);
    EXPECT_TRUE(json.ok()) << json.error().message;
    return json.ok() ? *json : "";
}

std::string endpoint_of(std::string_view bytes) {
    return "webrtc://" + password_security::base64_encode(
                             {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(WebRtcEndpointTest, WritesTheFilteredSdpInCompactJson) {
    SessionDescription offer{SdpType::Offer,
                             "v=0\na=candidate:1 1 udp 1 10.0.0.1 9 typ host\r\n"
                             "a=end-of-candidates\na=candidate\nA=candidate:x\r\n\r\nlast"};
    auto endpoint = encode_webrtc_endpoint(offer, false);
    ASSERT_TRUE(endpoint.ok());
    EXPECT_EQ(
        decoded_json(*endpoint),
        R"({"ice_policy":"all","sdp":"v=0\r\na=candidate\r\nA=candidate:x\r\n\r\nlast\r\n","type":"offer"})");

    auto relay = encode_webrtc_endpoint({SdpType::Unspecified, ""}, true);
    ASSERT_TRUE(relay.ok());
    EXPECT_EQ(decoded_json(*relay), R"({"sdp":"","type":"Unspecified"})");
    auto back = read_session_description(decoded_json(*relay));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->type, SdpType::Unspecified);

    // written, decoded and read back: the type and the filtered SDP
    auto round = read_session_description(decoded_json(*endpoint));
    ASSERT_TRUE(round.ok());
    EXPECT_EQ(round->type, SdpType::Offer);
    EXPECT_EQ(round->sdp, filter_endpoint_sdp(offer.sdp));
    EXPECT_EQ(filter_endpoint_sdp("a\n\nb\n"), "a\r\n\r\nb\r\n");  // no extra last line
}

TEST(WebRtcEndpointTest, DecodeErrors) {
    struct Case {
        std::string text;
        std::string json;   // when it decodes
        std::string error;  // when it does not
    } cases[] = {
        {"webrtc://", "", ""},
        {endpoint_of("{}"), "{}", ""},
        {"WEBRTC://e30=", "", "Invalid WebRTC endpoint format"},
        {" webrtc://e30=", "", "Invalid WebRTC endpoint format"},
        {"webrtc:/", "", "Invalid WebRTC endpoint format"},
        {"webrtc://e30", "", "Failed to decode Base64 SDP"},     // no padding
        {"webrtc://e3\n0=", "", "Failed to decode Base64 SDP"},  // a line break
        {"webrtc://e31=", "", "Failed to decode Base64 SDP"},    // bits past the data
        {"webrtc://e_0=", "", "Failed to decode Base64 SDP"},
        {endpoint_of("\xff\xfe"), "", "Failed to convert decoded bytes to UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = decode_webrtc_endpoint(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(*r, c.json);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(WebRtcEndpointTest, ReadsTheSessionDescription) {
    struct Case {
        std::string json;
        std::string error;  // empty: read as offer with SDP "s"
    } cases[] = {
        {R"({"type":"offer","sdp":"s"})", ""},
        {R"({"sdp":"s","type":"offer"})", ""},
        {R"({"ice_policy":"relay","sdp":"s","type":"offer"})", ""},
        {R"(["offer","s"])", ""},
        {R"( {"type":"offer","sdp":"s"} )", ""},
        {R"({"type":"Offer","sdp":"s"})",
         "unknown variant `Offer`, expected one of `Unspecified`, `offer`, `pranswer`, `answer`, "
         "`rollback` at line 1 column 15"},
        {R"({"type":"OFFER","sdp":"s"})",
         "unknown variant `OFFER`, expected one of `Unspecified`, `offer`, `pranswer`, `answer`, "
         "`rollback` at line 1 column 15"},
        {R"({"type":"offer"})", "missing field `sdp` at line 1 column 16"},
        {R"({"type":"offer","type":"answer","sdp":"s"})",
         "duplicate field `type` at line 1 column 22"},
        {R"({"type":"offer","sdp":1})",
         "invalid type: integer `1`, expected a string at line 1 column 23"},
        {R"({"type":"offer","sdp":"s"}x)", "trailing characters at line 1 column 27"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = read_session_description(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, (SessionDescription{SdpType::Offer, "s"}));
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(WebRtcIceServersTest, BuildsTheListFromTheOption) {
    const IceServer builtin = builtin_stun_entry();
    ASSERT_EQ(builtin.urls.size(), 4u);
    EXPECT_TRUE(builtin.urls[0].starts_with("stun:") && builtin.urls[0].ends_with(":3478"));
    EXPECT_TRUE(builtin.urls[1].ends_with(":19302"));
    EXPECT_TRUE(builtin.urls[2].ends_with(":3478"));
    EXPECT_TRUE(builtin.urls[3].ends_with(":443"));
    auto entry = [](std::string url, std::string user = "", std::string pass = "") {
        return IceServer{{std::move(url)}, std::move(user), std::move(pass)};
    };
    const std::string v6 = "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port";
    struct Case {
        std::string option;
        std::vector<IceServer> list;
        std::vector<std::string> warnings;
    } cases[] = {
        {"", {builtin}, {}},
        {"stun:h.example", {entry("stun:h.example:3478")}, {}},
        {"STUN:h.example", {entry("stun:h.example:3478")}, {}},
        {"stuns:h.example:5349", {entry("stuns:h.example:5349")}, {}},
        {"turn:h.example:3478",
         {builtin},
         {"Ignoring TURN server without credentials: turn:h.example:3478 (use "
          "turn://user:pass@host:port)"}},
        {"turn://u:p@h.example:3478?transport=tcp",
         {builtin, entry("turn:h.example:3478", "u", "p")},
         {}},
        {"turn://u%20x:p%C3%A9@h.example",
         {builtin, entry("turn:h.example:3478", "u x", "p\xc3\xa9")},
         {}},
        {"turn:u:p@h.example:3478",
         {builtin},
         {"Ignoring ICE server u:p@h.example:3478: bracket IPv6 literals as [addr]:port"}},
        {"stun:fe80::1",
         {builtin},
         {"Ignoring ICE server fe80::1: bracket IPv6 literals as [addr]:port"}},
        {"stun:[fe80::1]:19302", {entry("stun:[fe80::1]:19302")}, {}},
        {"stun:[fe80::1]:x", {entry("stun:[fe80::1]:3478")}, {}},
        {"stun:[fe80::1]", {entry("stun:[fe80::1]:3478")}, {}},
        {"stun:[fe80::1", {builtin}, {}},
        {"stun:h.example:70000", {builtin}, {"Ignoring ICE server h.example:70000: invalid port"}},
        {"stun:h.example:", {builtin}, {"Ignoring ICE server h.example:: invalid port"}},
        {"stun:h.example:+3478", {entry("stun:h.example:3478")}, {}},
        {"sip:h.example,h.example:3478,,stun:", {builtin}, {}},
        {"stun:h.example?transport=udp#x", {entry("stun:h.example:3478")}, {}},
        {"turn://h.example:99999", {builtin}, {}},  // not a URL
        {"  stun:h.example , turn://u:p@h.example:3478 ",
         {entry("stun:h.example:3478"), entry("turn:h.example:3478", "u", "p")},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        log::CaptureSink capture(log::Level::Warn);
        EXPECT_EQ(build_ice_servers(c.option), c.list);
        std::vector<std::string> warnings;
        for (const auto& r : capture.records_for("zel_common::webrtc"))
            warnings.push_back(r.message);
        EXPECT_EQ(warnings, c.warnings);
    }
}

}  // namespace
}  // namespace zel_common::webrtc
