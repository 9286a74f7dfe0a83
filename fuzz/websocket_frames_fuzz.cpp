// The watch on a WebSocket server's bytes: fed in any split, it passes on what it passes when
// fed whole, plus at most the start of the oversized frame's header, and never more than it was
// given.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zel_common/websocket/frame_scanner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte chooses the split, the second the frame limit.
    std::size_t step = data[0] % 32 + 1;
    std::uint64_t limit = std::uint64_t(1) << (data[1] % 64);
    std::span<const std::uint8_t> stream(data + 2, size - 2);

    zel_common::websocket::FrameScanner whole(limit);
    std::size_t whole_passed = whole.feed(stream);
    if (whole_passed > stream.size()) __builtin_trap();

    zel_common::websocket::FrameScanner pieces(limit);
    std::size_t passed = 0;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        auto piece = stream.subspan(at, std::min(step, stream.size() - at));
        std::size_t n = pieces.feed(piece);
        if (n > piece.size()) __builtin_trap();
        passed += n;
        if (n < piece.size()) break;
    }
    if (pieces.over_limit() != whole.over_limit()) __builtin_trap();
    if (passed < whole_passed) __builtin_trap();
    if (passed > whole_passed + (whole.over_limit() ? 13 : 0)) __builtin_trap();
    return 0;
}
