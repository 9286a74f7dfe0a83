// Feeds arbitrary bytes to the frame decoder in chunks of varying size and checks that what
// comes out re-encodes to frames the decoder accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zel_common/bytes_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zel_common;
    if (size == 0) return 0;
    // The first byte picks the chunk size the reader appends at a time.
    const std::size_t chunk = (data[0] % 17) + 1;
    std::span<const std::uint8_t> rest(data + 1, size - 1);

    FrameCodec codec;
    ByteBuffer in;
    Bytes reencoded;
    std::size_t frames = 0;
    while (true) {
        auto r = codec.decode(in);
        if (!r.ok()) std::abort();  // no limit is set, so nothing can be too big
        if (r->has_value()) {
            ++frames;
            if (!codec.encode(**r, reencoded).ok()) std::abort();
            continue;
        }
        if (rest.empty()) break;
        const std::size_t n = rest.size() < chunk ? rest.size() : chunk;
        in.append(rest.first(n));
        rest = rest.subspan(n);
    }
    (void)codec.decode_eof(in);

    FrameCodec again;
    ByteBuffer in2(reencoded);
    std::size_t frames2 = 0;
    while (true) {
        auto r = again.decode_eof(in2);
        if (!r.ok()) std::abort();
        if (!r->has_value()) break;
        ++frames2;
    }
    if (frames2 != frames) std::abort();
    return 0;
}
