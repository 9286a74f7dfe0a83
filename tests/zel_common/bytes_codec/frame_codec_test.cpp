/*
 * Pins down the wire format and buffering of FrameCodec: a header of one to four bytes, low byte
 * first, then the payload. encode appends to its output, while decode takes bytes from a
 * ByteBuffer and remembers a header it has already consumed, so one codec has to stay with one
 * stream. decode ends in an error, in success without a value when more bytes are needed, or in
 * success with one frame. decode_eof additionally treats an unfinished frame as an error.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "zel_common/bytes_codec.hpp"

namespace zel_common {
namespace {

// Takes ints so that tests can write expressions such as 10 << 2; each is cut to its low eight
// bits.
Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

Bytes header_of(std::size_t len) {
    auto h = FrameCodec::header_for(len);
    return Bytes(h.bytes, h.bytes + h.size);
}

// A span of `len` bytes that costs no memory as long as nobody reads it.
class UntouchedSpan {
  public:
    // A failed mapping leaves MAP_FAILED in p_, so ok() has to be checked before span() is used.
    explicit UntouchedSpan(std::size_t len) : len_(len) {
        p_ = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~UntouchedSpan() {
        if (p_ != MAP_FAILED) ::munmap(p_, len_);
    }
    // The span points into the mapping and is valid only while this object lives.
    std::span<const std::uint8_t> span() const {
        return {static_cast<const std::uint8_t*>(p_), len_};
    }
    bool ok() const { return p_ != MAP_FAILED; }

  private:
    void* p_;
    std::size_t len_;
};

TEST(FrameCodecTest, HeaderLengthSwitchesAtTheTableBounds) {
    struct Case {
        std::size_t len;
        Bytes header;
    };
    // The header is (len << 2) | (size - 1). Length 5 gives 0x14 in one byte; 64 gives 256 | 1,
    // stored as 01 01; 16384 gives 65536 | 2, stored as 02 00 01. The size grows after 63, 16383
    // and 4194303, the largest lengths that fit in 6, 14 and 22 bits, and 1073741823 fills all 30
    // bits of the longest form.
    const Case cases[] = {
        {0, bytes({0x00})},
        {5, bytes({0x14})},
        {63, bytes({0xFC})},
        {64, bytes({0x01, 0x01})},
        {16383, bytes({0xFD, 0xFF})},
        {16384, bytes({0x02, 0x00, 0x01})},
        {4194303, bytes({0xFE, 0xFF, 0xFF})},
        {4194304, bytes({0x03, 0x00, 0x00, 0x01})},
        {1073741823, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(header_of(c.len), c.header);
    }
}

TEST(FrameCodecTest, EveryHeaderSizeDecodesBackToItsPayload) {
    for (std::size_t len : {0u, 1u, 63u, 64u, 16383u, 16384u, 4194303u, 4194304u}) {
        // The header of the encoded frame is the one the table gives.
        SCOPED_TRACE(len);
        Bytes payload(len);
        // Since 7 is odd, the pattern repeats only after 256 bytes, so a payload shifted by a few
        // bytes would not compare equal.
        for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        Bytes wire;
        ASSERT_TRUE(FrameCodec().encode(payload, wire).ok());
        // What precedes the last len bytes is the header.
        EXPECT_EQ(Bytes(wire.begin(), wire.end() - static_cast<std::ptrdiff_t>(len)),
                  header_of(len));
        ByteBuffer in(wire);
        FrameCodec codec;
        auto r = codec.decode(in);
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(**r, payload);
        EXPECT_TRUE(in.empty());
    }
}

TEST(FrameCodecTest, OversizedPayloadFailsWithOverflowAndWritesNothing) {
    UntouchedSpan huge(FrameCodec::kMaxFrameLength + 1);
    ASSERT_TRUE(huge.ok());
    // The byte already present shows that a refused encode leaves earlier output as it was.
    Bytes out = bytes({0x42});
    auto r = FrameCodec().encode(huge.span(), out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::InvalidInput, "Overflow"}));
    EXPECT_EQ(out, bytes({0x42}));
}

TEST(FrameCodecTest, PartialHeaderConsumesNothingUntilComplete) {
    FrameCodec codec;
    // The low bits 11 call for four header bytes. With one present the byte stays in the buffer
    // and no length is remembered.
    ByteBuffer in(bytes({0x03}));
    auto r = codec.decode(in);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(in.size(), 1u);
    EXPECT_FALSE(codec.awaiting_payload());

    in.append(bytes({0x00, 0x00, 0x01}));  // four-byte header announcing 4194304 bytes
    r = codec.decode(in);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    // The header has left the buffer; its length now lives only in the codec.
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(codec.awaiting_payload(), 4194304u);
    // A large announcement reserves only a bounded step ahead of the bytes.
    EXPECT_LE(in.capacity(), 2 * FrameCodec::kMaxReserve);
    // Together with the bound above: at least one step of room is free, and at most two steps are
    // allocated.
    EXPECT_GE(in.spare(), FrameCodec::kMaxReserve);
}

TEST(FrameCodecTest, PartialPayloadWaitsAndKeepsTheHeaderTaken) {
    FrameCodec codec;
    // 10 << 2 has low bits 00, so this is a one-byte header for ten payload bytes, four of which
    // are here.
    ByteBuffer in(bytes({10 << 2, 1, 2, 3, 4}));
    auto r = codec.decode(in);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(in.size(), 4u);
    EXPECT_EQ(codec.awaiting_payload(), 10u);

    // Only payload arrives now; a codec that forgot the header would read the 5 as a new one.
    in.append(bytes({5, 6, 7, 8, 9, 10}));
    r = codec.decode(in);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_FALSE(codec.awaiting_payload());
}

TEST(FrameCodecTest, SeveralFramesInOneInputComeOutOneByOne) {
    FrameCodec codec;
    Bytes wire;
    ASSERT_TRUE(codec.encode(std::string_view("first"), wire).ok());
    // An empty payload still writes a header byte, so it comes out as a frame with no bytes,
    // unlike d below, which holds no frame.
    ASSERT_TRUE(codec.encode(std::string_view(""), wire).ok());
    ASSERT_TRUE(codec.encode(std::string(100, 'x'), wire).ok());
    ByteBuffer in(wire);
    auto a = codec.decode(in);
    auto b = codec.decode(in);
    auto c = codec.decode(in);
    auto d = codec.decode(in);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
    EXPECT_EQ(**a, Bytes({'f', 'i', 'r', 's', 't'}));
    ASSERT_TRUE(b->has_value());
    EXPECT_TRUE((*b)->empty());
    EXPECT_EQ(**c, Bytes(100, 'x'));
    EXPECT_FALSE(d->has_value());
}

TEST(FrameCodecTest, LongerHeaderThanNeededIsAccepted) {
    FrameCodec codec;
    // The low bits 01 select two header bytes, and 5 >> 2 is 1, a length that one header byte
    // could have carried.
    ByteBuffer in(bytes({0x05, 0x00, 0x7A}));
    auto r = codec.decode(in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(**r, bytes({0x7A}));
}

TEST(FrameCodecTest, EndOfInputInsideAFrameLeavesBytesRemaining) {
    const IoError remaining{IoErrorKind::Other, "bytes remaining on stream"};
    {
        FrameCodec codec;
        ByteBuffer in(bytes({0x02, 0x00}));  // unfinished three-byte header
        auto r = codec.decode_eof(in);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), remaining);
    }
    {
        FrameCodec codec;
        ByteBuffer in(bytes({2 << 2, 0x01}));  // one of two payload bytes
        auto r = codec.decode_eof(in);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), remaining);
    }
    {
        // The header was taken by an earlier read and no payload byte ever came.
        FrameCodec codec;
        ByteBuffer in(bytes({3 << 2}));
        // The buffer is now empty, so only the length remembered by the codec can turn the end of
        // input into an error.
        ASSERT_FALSE(codec.decode(in)->has_value());
        auto r = codec.decode_eof(in);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), remaining);
    }
    {
        FrameCodec codec;
        ByteBuffer in(bytes({1 << 2, 0x09}));
        auto r = codec.decode_eof(in);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(**r, bytes({0x09}));
        r = codec.decode_eof(in);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->has_value());  // the end of the stream
    }
}

TEST(FrameCodecTest, AnnouncementAboveTheLimitIsRefusedWithoutConsuming) {
    FrameCodec codec;
    // The limit is judged from the header alone: 9 exceeds 8 although just two payload bytes have
    // arrived.
    codec.set_max_packet_length(8);
    ByteBuffer in(bytes({9 << 2, 0, 0}));
    auto r = codec.decode(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::InvalidData, "Too big packet"}));
    EXPECT_EQ(in.size(), 3u);
    EXPECT_FALSE(codec.awaiting_payload());
}

TEST(FrameCodecTest, RawModeNeitherFramesNorUnframes) {
    FrameCodec codec;
    codec.set_raw(true);
    Bytes out;
    ASSERT_TRUE(codec.encode(std::string_view("abc"), out).ok());
    EXPECT_EQ(out, Bytes({'a', 'b', 'c'}));
    // In framed mode 0x03 would open a four-byte header; raw mode hands out the whole buffer as it
    // stands.
    ByteBuffer in(bytes({0x03, 0x00}));
    in.append(std::string_view("xyz"));
    auto r = codec.decode(in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(**r, Bytes({0x03, 0x00, 'x', 'y', 'z'}));
    // An empty buffer gives no value in raw mode, not an empty frame.
    EXPECT_FALSE(codec.decode(in)->has_value());
}

TEST(ByteBufferTest, ReadingStraightIntoTheBufferKeepsOnlyWhatWasCommitted) {
    ByteBuffer in(bytes({1, 2, 3}));
    in.consume(2);
    // Asks for eight bytes of room but commits two, so the other six must not show up after the
    // unread 3.
    auto space = in.prepare(8);
    space[0] = 4;
    space[1] = 5;
    in.commit(2);
    EXPECT_EQ(Bytes(in.view().begin(), in.view().end()), bytes({3, 4, 5}));
}

}  // namespace
}  // namespace zel_common
