// The client's frame limit on the bytes a WebSocket server sends: a read past the header of a
// frame above the limit fails, and nothing of that frame is passed on.
#pragma once

#include "zel_common/byte_stream.hpp"
#include "zel_common/websocket/frame_scanner.hpp"

namespace zel_common::websocket {

// The error a read reports once a frame above the limit was announced.
error_code frame_too_big_error();

// `transport` behind a FrameScanner with the client's frame limit.
ByteStream guard_frames(ByteStream transport);

}  // namespace zel_common::websocket
