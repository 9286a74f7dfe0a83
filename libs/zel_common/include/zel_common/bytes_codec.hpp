// The length-prefixed frame format of TCP streams and of the local IPC. Every payload travels
// behind a little-endian header of 1 to 4 bytes whose two low bits give the header length
// minus one and whose remaining bits give the payload length.
//
// The codec works on plain byte buffers and knows nothing of sockets: a reader appends what it
// read to a ByteBuffer and calls decode() until it yields no frame; a writer encodes into any
// byte vector and sends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zel_common/io_error.hpp"

namespace zel_common {

using Bytes = std::vector<std::uint8_t>;

// A growable byte buffer consumed from the front, as a connection's read buffer is.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::span<const std::uint8_t> bytes) { append(bytes); }

    std::size_t size() const { return buf_.size() - head_; }
    bool empty() const { return size() == 0; }
    const std::uint8_t* data() const { return buf_.data() + head_; }
    std::span<const std::uint8_t> view() const { return {data(), size()}; }
    std::uint8_t operator[](std::size_t i) const { return buf_[head_ + i]; }

    // Bytes that can be held without reallocating (held bytes included).
    std::size_t capacity() const { return buf_.capacity() - head_; }
    std::size_t spare() const { return buf_.capacity() - buf_.size(); }
    // Makes room for at least `n` more bytes without reserving more than that.
    void reserve_extra(std::size_t n);

    void append(std::span<const std::uint8_t> bytes);
    void append(std::string_view bytes);

    // For reading straight into the buffer: prepare(n) hands out n writable bytes at the end,
    // commit(k) keeps the first k of them (k <= n) and drops the rest.
    std::span<std::uint8_t> prepare(std::size_t n);
    void commit(std::size_t k);

    void consume(std::size_t n);
    Bytes take_front(std::size_t n);
    void clear() {
        buf_.clear();
        head_ = 0;
    }
    // Clears the buffer and gives its storage back.
    void release() {
        std::vector<std::uint8_t>().swap(buf_);
        head_ = 0;
    }

  private:
    void compact();

    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0;
    std::size_t prepared_ = 0;
};

class FrameCodec {
  public:
    // The largest payload a header can carry (2^30 - 1).
    static constexpr std::size_t kMaxFrameLength = (std::size_t{1} << 30) - 1;
    // After a header, the read buffer grows by at most this much ahead of the payload bytes.
    static constexpr std::size_t kMaxReserve = 0x40000;

    FrameCodec() = default;

    struct Header {
        std::uint8_t bytes[4];
        std::size_t size;
    };
    // The header for a payload of `len` bytes; `len` must not exceed kMaxFrameLength.
    static Header header_for(std::size_t len);

    void set_max_packet_length(std::size_t n) { max_packet_length_ = n; }
    std::size_t max_packet_length() const { return max_packet_length_; }
    void set_raw(bool raw) { raw_ = raw; }
    bool raw() const { return raw_; }

    // Appends one header and the payload to `out`. A payload over kMaxFrameLength fails with
    // "Overflow" (InvalidInput) and leaves `out` unchanged.
    IoStatus encode(std::span<const std::uint8_t> payload, Bytes& out) const;
    IoStatus encode(std::string_view payload, Bytes& out) const;

    // Takes one frame off the front of `input`, or yields nothing when more input is needed.
    // A header once taken is remembered: the next call waits for the rest of its payload.
    // An announced length above max_packet_length() fails with "Too big packet" (InvalidData)
    // and consumes nothing.
    IoResult<std::optional<Bytes>> decode(ByteBuffer& input);

    // decode() for a reader whose connection reported end of input: bytes left over that do
    // not make a frame fail with "bytes remaining on stream" (Other); an empty buffer yields
    // nothing, the end of the stream.
    IoResult<std::optional<Bytes>> decode_eof(ByteBuffer& input);

    // The payload length whose header has been taken, while waiting for its payload.
    std::optional<std::size_t> awaiting_payload() const { return awaiting_; }

  private:
    std::optional<std::size_t> awaiting_;
    std::size_t max_packet_length_ = std::numeric_limits<std::size_t>::max();
    bool raw_ = false;
};

}  // namespace zel_common
