// The WebRTC endpoint text: "webrtc://" followed by the padded Base64 of a compact JSON object
// holding a session description ("ice_policy" when the session is not relay-only, "sdp",
// "type"), and the list of ICE servers built from the option "ice-servers".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zel_common/io_error.hpp"
#include "zel_common/result.hpp"

namespace zel_common::webrtc {

inline constexpr std::string_view kEndpointPrefix = "webrtc://";
inline constexpr std::uint16_t kDefaultIcePort = 3478;

enum class SdpType { Unspecified, Offer, Pranswer, Answer, Rollback };

// "Unspecified", "offer", "pranswer", "answer", "rollback".
std::string_view sdp_type_name(SdpType type);

struct SessionDescription {
    SdpType type = SdpType::Unspecified;
    std::string sdp;
    bool operator==(const SessionDescription&) const = default;
};

// The SDP without its candidate and end-of-candidates lines, every line ended by CRLF.
std::string filter_endpoint_sdp(std::string_view sdp);

// "webrtc://" + Base64 of {"ice_policy":"all" (unless relay-only),"sdp":...,"type":...}.
Result<std::string> encode_webrtc_endpoint(const SessionDescription& description, bool relay_only);

// The JSON text an endpoint carries; "webrtc://" alone gives the empty text. Errors are of
// kind InvalidInput.
IoResult<std::string> decode_webrtc_endpoint(std::string_view text);

// Reads the JSON text of an endpoint: an object with "type" and "sdp" in either order (other
// members skipped), or the array [type, sdp]. Errors are the JSON reader's texts.
Result<SessionDescription> read_session_description(std::string_view json);

struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
    bool operator==(const IceServer&) const = default;
};

// The ICE servers of the option text; the built-in STUN entry comes first when no piece gives a
// STUN server. Dropped pieces are logged as the rules say; it cannot fail.
std::vector<IceServer> build_ice_servers(std::string_view option);

// The built-in STUN entry: four public STUN servers.
IceServer builtin_stun_entry();

}  // namespace zel_common::webrtc
