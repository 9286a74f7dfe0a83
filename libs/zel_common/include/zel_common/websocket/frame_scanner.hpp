// Follows the bytes a WebSocket server sends: its HTTP answer to the opening request, then,
// when that answer switched to WebSocket, one frame header after another. It keeps no payload,
// so it can stop a frame announced above the client's frame limit at its header, before any
// of the payload is buffered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zel_common::websocket {

class FrameScanner {
  public:
    explicit FrameScanner(std::uint64_t max_frame) : max_frame_(max_frame) {}

    // Takes the next bytes of the stream and returns how many of them may be passed on: all of
    // them, or those before the header of the first frame whose payload exceeds the limit.
    std::size_t feed(std::span<const std::uint8_t> bytes);
    bool over_limit() const { return state_ == State::OverLimit; }
    // The answer switched to WebSocket and its header has ended.
    bool in_frames() const { return state_ == State::Header || state_ == State::Payload; }

  private:
    enum class State { StatusLine, HeaderFields, Header, Payload, Passive, OverLimit };
    void take_preamble(std::uint8_t b);
    void take_header(std::uint8_t b);

    std::uint64_t max_frame_;
    State state_ = State::StatusLine;
    // The answer's first bytes, enough for "HTTP/1.1 101".
    std::array<std::uint8_t, 12> status_{};
    std::size_t status_len_ = 0;
    int blank_line_match_ = 0;  // how much of CR LF CR LF has been seen
    std::array<std::uint8_t, 14> header_{};
    std::size_t header_len_ = 0;
    std::uint64_t payload_left_ = 0;
};

}  // namespace zel_common::websocket
