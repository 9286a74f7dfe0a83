/*
 * Turns payloads into length-prefixed frames and back. encode puts a one- to four-byte
 * little-endian header before the payload, with the header's own size in its two lowest bits and
 * the length above them. decode takes at most one frame per call and keeps a parsed length in
 * awaiting_ until the payload has arrived, so the same object must see the stream in order. In raw
 * mode both directions pass bytes through without a header.
 */
#include <algorithm>

#include "zel_common/bytes_codec.hpp"

namespace zel_common {

// For 100 bytes the size is 2 and the value is 100 * 4 + 1 = 401, written as 0x91 0x01. decode
// reads 0x91 & 3 = 1, so two header bytes, then 401 >> 2 = 100.
FrameCodec::Header FrameCodec::header_for(std::size_t len) {
    Header h{};
    h.size = len <= 0x3F ? 1 : len <= 0x3FFF ? 2 : len <= 0x3FFFFF ? 3 : 4;
    auto value = static_cast<std::uint32_t>((len << 2) + (h.size - 1));
    for (std::size_t i = 0; i < h.size; ++i)
        h.bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return h;
}

IoStatus FrameCodec::encode(std::span<const std::uint8_t> payload, Bytes& out) const {
    if (raw_) {
        out.insert(out.end(), payload.begin(), payload.end());
        return {};
    }
    const std::size_t len = payload.size();
    if (len > kMaxFrameLength) return IoError{IoErrorKind::InvalidInput, "Overflow"};
    const Header h = header_for(len);
    out.reserve(out.size() + h.size + len);
    out.insert(out.end(), h.bytes, h.bytes + h.size);
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
}

IoStatus FrameCodec::encode(std::string_view payload, Bytes& out) const {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                  out);
}

// An empty optional means that more bytes are needed, not an error.
IoResult<std::optional<Bytes>> FrameCodec::decode(ByteBuffer& input) {
    if (raw_) {
        if (input.empty()) return std::optional<Bytes>{};
        return std::optional<Bytes>{input.take_front(input.size())};
    }
    if (!awaiting_) {
        if (input.empty()) return std::optional<Bytes>{};
        const std::size_t header_len = (input[0] & 3u) + 1;
        if (input.size() < header_len) return std::optional<Bytes>{};
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < header_len; ++i) {
            value |= static_cast<std::uint32_t>(input[i]) << (8 * i);
        }
        const std::size_t n = value >> 2;
        // Checked before the header is consumed, so a refused length leaves the input as it was.
        if (n > max_packet_length_) return IoError{IoErrorKind::InvalidData, "Too big packet"};
        input.consume(header_len);
        const std::size_t missing = n > input.size() ? n - input.size() : 0;
        // A header may announce up to 1 GiB; reserve only a bounded step ahead of the bytes.
        input.reserve_extra(std::min(missing, kMaxReserve));
        awaiting_ = n;
    }
    if (input.size() < *awaiting_) return std::optional<Bytes>{};
    Bytes frame = input.take_front(*awaiting_);
    awaiting_.reset();
    return std::optional<Bytes>{std::move(frame)};
}

// Hands out one frame per call, so the caller repeats it until it gets an empty optional or an
// error.
IoResult<std::optional<Bytes>> FrameCodec::decode_eof(ByteBuffer& input) {
    auto r = decode(input);
    if (!r.ok() || r->has_value()) return r;
    if (!input.empty()) return IoError{IoErrorKind::Other, "bytes remaining on stream"};
    // A header taken with its payload still missing is an unfinished frame too.
    if (awaiting_) return IoError{IoErrorKind::Other, "bytes remaining on stream"};
    return std::optional<Bytes>{};
}

}  // namespace zel_common
