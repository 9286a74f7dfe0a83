// The watch on a server's bytes that stops an oversized frame at its header.
#include <gtest/gtest.h>

#include <string>

#include "zel_common/websocket/frame_scanner.hpp"

namespace zel_common::websocket {
namespace {

// Builds byte streams as a server would send them, an HTTP answer followed by frame headers and
// payloads, and feeds them to a scanner that returns how many bytes of each piece may be passed
// on. The same stream is fed whole and in small pieces, since a header can be split at any byte. A
// count shorter than the piece means the limit was hit, and feeding stops there.
std::string switched() {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
}

// Gives only the header; callers append the payload. The length takes one of three forms: up to
// 125 it sits in the second byte, up to 65535 in two more bytes, above that in eight, high byte
// first. For example, frame(1001) is 82 7e 03 e9.
std::string frame(std::uint64_t length, bool masked = false) {
    std::string h = "\x82";
    std::uint8_t mask_bit = masked ? 0x80 : 0;
    if (length < 126) {
        h += static_cast<char>(mask_bit | length);
    } else if (length < 65536) {
        h += static_cast<char>(mask_bit | 126);
        h += static_cast<char>(length >> 8);
        h += static_cast<char>(length);
    } else {
        h += static_cast<char>(mask_bit | 127);
        for (int i = 7; i >= 0; --i) h += static_cast<char>(length >> (8 * i));
    }
    if (masked) h += std::string(4, '\x00');
    return h;
}

// What may be passed on of `stream`, fed `step` bytes at a time.
std::size_t passed(const std::string& stream, std::size_t limit, std::size_t step) {
    FrameScanner scanner(limit);
    std::size_t total = 0;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        auto piece = std::string_view(stream).substr(at, step);
        std::size_t n = scanner.feed(
            std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        total += n;
        if (n < piece.size()) break;
    }
    return total;
}

TEST(FrameScannerTest, StopsTheFirstOversizedFrameAtItsHeader) {
    const std::size_t limit = 1000;
    struct Case {
        const char* name;
        std::string stream;
        // 0 stands for "the whole stream"; otherwise the offset at which the oversized frame's
        // header starts. In the "one byte over" row the 7 is a 2-byte header plus "hello".
        std::size_t passed;
    } cases[] = {
        {"frames within the limit",
         switched() + frame(5) + "hello" + frame(1000) + std::string(1000, 'x') + frame(0), 0},
        {"one byte over", switched() + frame(5) + "hello" + frame(1001) + std::string(1001, 'x'),
         switched().size() + 7},
        {"a 64-bit length", switched() + frame(~std::uint64_t(0)), switched().size()},
        {"a 16-bit length over", switched() + frame(1001, true), switched().size()},
        {"a masked frame within", switched() + frame(200, true) + std::string(200, 'x'), 0},
        // Anything but a switch to WebSocket carries no frames.
        {"a redirect's body", "HTTP/1.1 301 Moved\r\nContent-Length: 10\r\n\r\n" + frame(100000),
         0},
        {"a short status line", "HTTP/1.1 1\r\n\r\n" + frame(100000), 0},
        {"CR LF split over the header", switched().substr(0, switched().size() - 1) + "\n", 0},
    };
    for (const auto& c : cases) {
        std::size_t expected = c.passed ? c.passed : c.stream.size();
        EXPECT_EQ(passed(c.stream, limit, c.stream.size()), expected) << c.name;
        // Split up, the start of the oversized frame's header may have passed with an earlier
        // piece; never any of its payload.
        for (std::size_t step : {1, 3, 64}) {
            std::size_t got = passed(c.stream, limit, step);
            EXPECT_GE(got, expected) << c.name << ", step " << step;
            // The longest header is 2 + 8 + 4 = 14 bytes, so at most 13 of them can go by before
            // the last one settles the length. Where nothing is oversized, the two bounds together
            // demand the exact size.
            EXPECT_LT(got, c.passed ? expected + 14 : expected + 1) << c.name << ", step " << step;
        }
    }
}

TEST(FrameScannerTest, OnceOverTheLimitNothingPasses) {
    FrameScanner scanner(10);
    std::string s = switched() + frame(11);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    EXPECT_EQ(scanner.feed(bytes), switched().size());
    EXPECT_TRUE(scanner.over_limit());
    // The second feed starts with a valid HTTP answer again, yet gives 0: the scanner does not
    // start over.
    EXPECT_EQ(scanner.feed(bytes), 0u);
}

}  // namespace
}  // namespace zel_common::websocket
