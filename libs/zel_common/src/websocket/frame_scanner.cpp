/*
 * Follows a server's bytes from the HTTP answer into the WebSocket frames, to find a frame whose
 * announced length is above the limit. The chunks must come in stream order but may be cut
 * anywhere, as the state is kept between calls. The result is how many bytes at the front of the
 * chunk may go on.
 */
#include "zel_common/websocket/frame_scanner.hpp"

#include <algorithm>
#include <cstring>

namespace zel_common::websocket {

std::size_t FrameScanner::feed(std::span<const std::uint8_t> bytes) {
    std::size_t header_start = 0;  // of the header being read, in this chunk
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        switch (state_) {
            case State::StatusLine:
            case State::HeaderFields:
                take_preamble(bytes[i]);
                break;
            case State::Header:
                if (header_len_ == 0) header_start = i;
                take_header(bytes[i]);
                if (state_ == State::OverLimit) return header_start;
                break;
            case State::Payload: {
                // The payload is skipped in one step.
                std::uint64_t skip = std::min<std::uint64_t>(payload_left_, bytes.size() - i);
                payload_left_ -= skip;
                // One less, since the loop adds one: at i = 4 with skip = 10, i becomes 13 and the
                // next byte looked at is 14. skip is at least 1, because Payload is never entered
                // or kept with nothing left.
                i += static_cast<std::size_t>(skip) - 1;
                if (payload_left_ == 0) state_ = State::Header;
                break;
            }
            case State::Passive:
                return bytes.size();
            case State::OverLimit:
                return 0;
        }
    }
    return bytes.size();
}

void FrameScanner::take_preamble(std::uint8_t b) {
    if (state_ == State::StatusLine) {
        if (status_len_ < status_.size()) status_[status_len_++] = b;
        if (b == '\n') state_ = State::HeaderFields;
    }
    // The answer's header ends at its first empty line.
    if (b == "\r\n\r\n"[blank_line_match_])
        ++blank_line_match_;
    else
        blank_line_match_ = b == '\r' ? 1 : 0;
    if (blank_line_match_ < 4) return;
    bool switched = status_len_ == status_.size() && std::memcmp(status_.data(), "HTTP/", 5) == 0 &&
                    std::memcmp(status_.data() + 8, " 101", 4) == 0;
    // Anything but a switch to WebSocket fails the handshake; what follows is no frame.
    state_ = switched ? State::Header : State::Passive;
}

void FrameScanner::take_header(std::uint8_t b) {
    header_[header_len_++] = b;
    if (header_len_ < 2) return;
    std::uint8_t short_length = header_[1] & 0x7f;
    std::size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    std::size_t mask_bytes = (header_[1] & 0x80) ? 4 : 0;
    // For 0x82 0x7E 0x01 0x00 the short length is 126, so two length bytes follow: the header is
    // complete at 4 bytes and the length is 256.
    if (header_len_ < 2 + length_bytes + mask_bytes) return;
    std::uint64_t length = short_length;
    if (length_bytes > 0) {
        length = 0;
        for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | header_[2 + i];
    }
    header_len_ = 0;
    if (length > max_frame_) {
        state_ = State::OverLimit;
        return;
    }
    payload_left_ = length;
    // An empty frame has no payload to skip, so the next byte starts another header.
    if (length > 0) state_ = State::Payload;
}

}  // namespace zel_common::websocket
