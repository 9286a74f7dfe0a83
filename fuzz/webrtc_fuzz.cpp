// The two parsers of a WebRTC stream that a remote peer feeds: the endpoint text (decoded,
// read as a session description, written back and read again) and the fragment reassembly.
// The first byte picks which one the rest of the input goes to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zel_common/utf8.hpp"
#include "zel_common/webrtc/endpoint.hpp"
#include "zel_common/webrtc/fragments.hpp"

namespace {

using namespace zel_common;
using namespace zel_common::webrtc;

void endpoint(std::string_view text) {
    auto json = decode_webrtc_endpoint(text);
    // the JSON text is read from decoded endpoints only, which are UTF-8
    if (!json && !is_valid_utf8(text)) return;
    std::string_view to_read = json ? std::string_view(*json) : text;
    auto description = read_session_description(to_read);
    if (!description) return;
    for (bool relay_only : {false, true}) {
        auto written = encode_webrtc_endpoint(*description, relay_only);
        if (!written) std::abort();
        auto again = decode_webrtc_endpoint(*written);
        if (!again) std::abort();
        auto read = read_session_description(*again);
        if (!read || read->type != description->type ||
            read->sdp != filter_endpoint_sdp(description->sdp))
            std::abort();
    }
}

// Fragments as [length (2 bytes, little-endian)][bytes]; the assembled size is capped low so
// the limit is reached.
void fragments(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kMax = 4096;
    Reassembly r;
    std::size_t fed = 0;
    while (size >= 2) {
        std::size_t n = data[0] | (std::size_t{data[1]} << 8);
        data += 2;
        size -= 2;
        if (n > size) n = size;
        if (n == 0) continue;  // the data path ends the stream on an empty read
        Bytes fragment(data, data + n);
        data += n;
        size -= n;
        fed += n - 1;
        auto out = r.feed(std::move(fragment), kMax);
        if (!out) {
            r.clear();
            fed = 0;
            continue;
        }
        if (*out) {
            if ((*out)->size() != fed || fed > kMax) std::abort();
            fed = 0;
        } else if (r.pending() != fed) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        fragments(data + 1, size - 1);
    else
        endpoint({reinterpret_cast<const char*>(data + 1), size - 1});
    return 0;
}
