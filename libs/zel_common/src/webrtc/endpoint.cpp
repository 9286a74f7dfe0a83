/*
 * Converts session descriptions to and from endpoint text: a prefix followed by Base64 of a small
 * JSON object. Encoding strips the candidate lines from the SDP and notes the ICE policy. Reading
 * back takes two steps: `decode_webrtc_endpoint` returns the JSON as text, and
 * `read_session_description` parses that text as an object or a two-element array. The parsing
 * helpers share one Reader, which keeps the error while they pass false upwards.
 */
#include "zel_common/webrtc/endpoint.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "zel_common/json/reader.hpp"
#include "zel_common/json/writer.hpp"
#include "zel_common/password_security.hpp"
#include "zel_common/utf8.hpp"

namespace zel_common::webrtc {
namespace {

using json::Reader;

// The order is the numbering of SdpType: `read_type` casts the index to the enum and
// `sdp_type_name` indexes with it, so both must change together.
constexpr std::array<std::string_view, 5> kTypeNames = {"Unspecified", "offer", "pranswer",
                                                        "answer", "rollback"};
constexpr const char* kStruct = "struct RTCSessionDescription";

std::string expected_types() {
    std::string s = "one of ";
    for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
        if (i) s += ", ";
        s += fmt::format("`{}`", kTypeNames[i]);
    }
    return s;
}

bool invalid_type(Reader& r, std::string_view expected) {
    // Input that has run out is reported as such and not as a value of the wrong type.
    if (r.peek_ws() < 0) return r.eof_value();
    std::string found;
    if (!r.describe_value(found)) return false;
    return r.value(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool read_string(Reader& r, std::string& out, std::string_view expected) {
    if (r.peek_ws() != '"') return invalid_type(r, expected);
    std::string scratch;
    std::string_view text;
    if (!r.read_string(scratch, text)) return false;
    // Copied because the view may point into `scratch`, which ends with this function.
    out.assign(text);
    return true;
}

bool read_type(Reader& r, SdpType& type) {
    if (r.peek_ws() != '"') return invalid_type(r, "enum RTCSdpType");
    std::string name;
    if (!read_string(r, name, "enum RTCSdpType")) return false;
    for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
        // The match is exact, so "Offer" is refused with the list of known names.
        if (kTypeNames[i] == name) {
            type = static_cast<SdpType>(i);
            return true;
        }
    }
    return r.value(fmt::format("unknown variant `{}`, expected {}", name, expected_types()));
}

// Takes the fields in either order and needs both.
bool read_object(Reader& r, SessionDescription& out) {
    bool seen_type = false, seen_sdp = false;
    const bool read = zel_common::json::read_object(
        r,
        // a field seen twice is refused as its name is read, before its value
        [&](std::string_view key) {
            if (key == "type" && seen_type) return r.value("duplicate field `type`");
            if (key == "sdp" && seen_sdp) return r.value("duplicate field `sdp`");
            return true;
        },
        [&](std::string_view key) {
            if (key == "type") {
                seen_type = true;
                return read_type(r, out.type);
            }
            if (key == "sdp") {
                seen_sdp = true;
                return read_string(r, out.sdp, "a string");
            }
            // Unknown fields are skipped. The `ice_policy` that `encode_webrtc_endpoint` writes is
            // one of them, so it does not reach the SessionDescription.
            return r.skip_value();
        });
    if (!read) return false;
    // The type is looked at first, so `{}` reports the missing `type` and not `sdp`.
    if (!seen_type) return r.value("missing field `type`");
    if (!seen_sdp) return r.value("missing field `sdp`");
    return true;
}

// Reads the form `["offer", "<sdp>"]`, where position replaces the names: type first, then SDP,
// and nothing after.
bool read_array(Reader& r, SessionDescription& out) {
    if (!r.enter()) return false;
    constexpr const char* kLength =
        "invalid length {}, expected struct RTCSessionDescription with 2 elements";
    if (r.peek_ws() == ']') {
        r.bump();
        return r.value(fmt::format(kLength, 0));
    }
    if (!read_type(r, out.type)) return false;
    int c = r.peek_ws();
    // `["offer"]` ends here and is reported as invalid length 1.
    if (c == ']') {
        r.bump();
        return r.value(fmt::format(kLength, 1));
    }
    if (c < 0) return r.syntax("EOF while parsing a list");
    if (c != ',') return r.syntax("expected `,` or `]`");
    r.bump();
    if (!read_string(r, out.sdp, "a string")) return false;
    c = r.peek_ws();
    if (c == ']') {
        r.bump();
        r.leave();
        return true;
    }
    if (c < 0) return r.syntax("EOF while parsing a list");
    // A comma after the second element also lands here, so a third element is refused and not
    // skipped.
    return r.syntax("trailing characters");
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string_view sdp_type_name(SdpType type) {
    // The value must be one of the five enumerators, as the index is not checked.
    return kTypeNames[static_cast<std::size_t>(type)];
}

std::string filter_endpoint_sdp(std::string_view sdp) {
    std::string out;
    // The spare room is for line ends that grow, as a bare LF becomes CR LF.
    out.reserve(sdp.size() + 64);
    while (!sdp.empty()) {
        auto lf = sdp.find('\n');
        std::string_view line = sdp.substr(0, lf);
        sdp = lf == std::string_view::npos ? std::string_view() : sdp.substr(lf + 1);
        // Only a CR in front of an LF belongs to the line end; on an unterminated last line it
        // stays as text. "a=x\n" and "a=x" both come out as "a=x\r\n".
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("a=candidate:") || line.starts_with("a=end-of-candidates")) continue;
        out += line;
        out += "\r\n";
    }
    return out;
}

Result<std::string> encode_webrtc_endpoint(const SessionDescription& description, bool relay_only) {
    std::string text = "{";
    json::Members m;
    // Relay-only is shown by leaving the field out, not by another value.
    if (!relay_only) json::write_string_field(text, m, "ice_policy", "all");
    json::write_string_field(text, m, "sdp", filter_endpoint_sdp(description.sdp));
    json::write_string_field(text, m, "type", sdp_type_name(description.type));
    text += "}";
    return std::string(kEndpointPrefix) + password_security::base64_encode(as_bytes(text));
}

IoResult<std::string> decode_webrtc_endpoint(std::string_view text) {
    if (!text.starts_with(kEndpointPrefix))
        return IoError{IoErrorKind::InvalidInput, "Invalid WebRTC endpoint format"};
    auto decoded = password_security::base64_decode(text.substr(kEndpointPrefix.size()));
    if (!decoded) return IoError{IoErrorKind::InvalidInput, "Failed to decode Base64 SDP"};
    std::string out(decoded->begin(), decoded->end());
    // Base64 can carry any bytes, so the text is checked before it goes on as JSON.
    if (!is_valid_utf8(out))
        return IoError{IoErrorKind::InvalidInput, "Failed to convert decoded bytes to UTF-8"};
    return out;
}

Result<SessionDescription> read_session_description(std::string_view text) {
    Reader r(text);
    SessionDescription out;
    bool ok;
    int c = r.peek_ws();
    if (c == '{')
        ok = read_object(r, out);
    else if (c == '[')
        ok = read_array(r, out);
    else
        ok = invalid_type(r, kStruct);
    // Only white space may follow the value, so a second value after a complete description makes
    // the whole text fail.
    if (ok && r.peek_ws() >= 0) ok = r.syntax("trailing characters");
    if (!ok) return make_error(r.finish_error().to_string());
    return out;
}

}  // namespace zel_common::webrtc
