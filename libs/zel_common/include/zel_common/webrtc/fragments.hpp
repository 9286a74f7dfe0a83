// The fragment format of a WebRTC stream: every data-channel message is one header byte
// (0 = the message ends here, 1 = more fragments follow) and up to 60,000 bytes of the message,
// so messages of any size up to 2^30 - 1 bytes travel whole over a channel whose reads take at
// most 64 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zel_common/bytes_codec.hpp"
#include "zel_common/io_error.hpp"

namespace zel_common::webrtc {

inline constexpr std::uint8_t kFragEnd = 0;
inline constexpr std::uint8_t kFragMore = 1;
inline constexpr std::size_t kFragmentPayload = 60000;
// The most one data-channel read takes; a longer message fails the read.
inline constexpr std::size_t kChannelReadSize = 65536;
// The smallest message length a send refuses, and the largest a receive assembles.
inline constexpr std::size_t kSendLimit = 0x40000000;
inline constexpr std::size_t kMaxFrameSize = 0x3FFFFFFF;

// The fragment of `message` that starts at `offset`: its header and payload in a buffer of its
// exact size. `last` tells whether it ends the message; the next fragment starts at `offset` +
// kFragmentPayload.
Bytes build_fragment(std::span<const std::uint8_t> message, std::size_t offset, bool& last);

// The messages put together from received fragments.
class Reassembly {
  public:
    // Takes one non-empty data-channel message: gives the whole message it ends, nothing while
    // more fragments must follow, or an InvalidData error. After an error the caller gives the
    // stream up.
    IoResult<std::optional<Bytes>> feed(Bytes fragment, std::size_t max_frame_size);
    // Drops the fragments of an unfinished message.
    void clear() { message_buf_.clear(); }
    std::size_t pending() const { return message_buf_.size(); }

  private:
    Bytes message_buf_;
};

}  // namespace zel_common::webrtc
