/*
 * Splits a message into fragments of one header byte and at most kFragmentPayload bytes, and joins
 * them again on the receiving side. A sender moves the offset on by kFragmentPayload until last is
 * set. Reassembly::feed gathers the payloads in message_buf_ and yields the message at kFragEnd,
 * so fragments must be fed in the order they were built.
 */
#include "zel_common/webrtc/fragments.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zel_common::webrtc {

// The offset must not pass the message's end. An empty message at offset 0 gives the lone byte
// kFragEnd, which feed turns back into an empty message.
Bytes build_fragment(std::span<const std::uint8_t> message, std::size_t offset, bool& last) {
    std::size_t end = offset + kFragmentPayload;
    last = end >= message.size();
    if (last) end = message.size();
    Bytes out;
    out.reserve(end - offset + 1);
    out.push_back(last ? kFragEnd : kFragMore);
    out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
               message.begin() + static_cast<std::ptrdiff_t>(end));
    return out;
}

IoResult<std::optional<Bytes>> Reassembly::feed(Bytes fragment, std::size_t max_frame_size) {
    const std::size_t n = fragment.size();
    const std::uint8_t header = fragment[0];
    if (header != kFragEnd && header != kFragMore)
        return IoError{
            IoErrorKind::InvalidData,
            fmt::format("WebRTC fragment header {} is neither FRAG_END nor FRAG_MORE", header)};
    if (header == kFragMore && n == 1)
        return IoError{IoErrorKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload"};
    if (message_buf_.size() + (n - 1) > max_frame_size)
        return IoError{IoErrorKind::InvalidData,
                       "WebRTC reassembled message exceeded maximum frame size"};
    if (header == kFragEnd && message_buf_.empty()) {
        fragment.erase(fragment.begin());
        return std::optional<Bytes>(std::move(fragment));
    }
    // Growing at least twofold keeps a long message from being reallocated and copied at every
    // fragment, as an exact reserve would do.
    if (message_buf_.capacity() < message_buf_.size() + n - 1)
        message_buf_.reserve(std::max(message_buf_.size() + n - 1, 2 * message_buf_.capacity()));
    message_buf_.insert(message_buf_.end(), fragment.begin() + 1, fragment.end());
    if (header == kFragMore) return std::optional<Bytes>();
    Bytes whole = std::move(message_buf_);
    message_buf_ = Bytes();
    return std::optional<Bytes>(std::move(whole));
}

}  // namespace zel_common::webrtc
