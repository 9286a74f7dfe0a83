// Feeds arbitrary bytes to the frame decoder in pieces, as a reader appends what each read
// returned, and checks every frame against the bytes it was cut from; what came out must
// re-encode to frames the decoder accepts again.
//
// The first byte picks the piece size and the second the packet limit. Most pieces are large
// and most limits small, so that an input costs a handful of decoder calls and a header that
// announces a huge frame is refused at once instead of reserving room for it on every run:
// byte-at-a-time reading and the unlimited decoder stay reachable, they are only no longer what
// nearly every run pays for.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>

#include "zel_common/bytes_codec.hpp"

namespace {

using zel_common::ByteBuffer;
using zel_common::Bytes;
using zel_common::FrameCodec;

// Past a few frames more input teaches the decoder nothing: the rest of an input is not read.
constexpr std::size_t kMaxStream = 1024;
constexpr std::array<std::size_t, 8> kPieces{1, 2, 3, 5, 64, 256, 1024, 1 << 16};
constexpr std::array<std::size_t, 8> kLimits{
    std::numeric_limits<std::size_t>::max(), 0, 0x3F, 0x40, 0x3FFF, 0x4000, 0xFFFF, 0x3FFFFF};

void check(bool holds) {
    if (!holds) std::abort();
}

// The frame that the stream holds at `at`, read from the format's definition: a little-endian
// header whose low two bits give its length minus one and whose other bits the payload length.
struct Expected {
    std::size_t header;
    std::size_t payload;
};
Expected frame_at(std::span<const std::uint8_t> stream) {
    const std::size_t header = (stream[0] & 3u) + 1;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < header; ++i)
        value |= static_cast<std::uint32_t>(stream[i]) << (8 * i);
    return {header, value >> 2};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = kPieces[data[0] % kPieces.size()];
    const std::size_t limit = kLimits[data[1] % kLimits.size()];
    const std::span<const std::uint8_t> stream(data + 2, std::min(size - 2, kMaxStream));

    FrameCodec codec;
    codec.set_max_packet_length(limit);
    ByteBuffer in;
    Bytes encoded;
    std::size_t fed = 0;
    std::size_t cut = 0;  // where the next frame begins in `stream`
    while (true) {
        auto r = codec.decode(in);
        if (!r.ok()) {
            // Only a limit refuses a header, and it takes nothing: the next call refuses again.
            const Expected next = frame_at(stream.subspan(cut));
            check(next.payload > limit && r.error().kind == zel_common::IoErrorKind::InvalidData);
            check(in.size() == fed - cut && !codec.decode(in).ok());
            return 0;
        }
        if (r->has_value()) {
            const Bytes& frame = **r;
            const Expected expected = frame_at(stream.subspan(cut));
            check(expected.payload == frame.size() && expected.payload <= limit);
            check(std::equal(frame.begin(), frame.end(), stream.begin() + cut + expected.header));
            cut += expected.header + expected.payload;
            // Encoded again, the frame carries the shortest header that holds its length.
            encoded.clear();
            check(codec.encode(frame, encoded).ok());
            const Expected again = frame_at(encoded);
            check(again.payload == frame.size() &&
                  again.header == FrameCodec::header_for(frame.size()).size);
            check(again.header == 1 || frame.size() >> (8 * (again.header - 1) - 2) != 0);
            check(encoded.size() == again.header + frame.size() &&
                  std::equal(frame.begin(), frame.end(), encoded.begin() + again.header));
            continue;
        }
        if (fed == stream.size()) break;
        const std::size_t n = std::min(piece, stream.size() - fed);
        in.append(stream.subspan(fed, n));
        fed += n;
    }
    // Out of input: what is left is the start of a frame, which the end of the stream refuses.
    check(codec.decode_eof(in).ok() == (cut == stream.size()));
    return 0;
}
