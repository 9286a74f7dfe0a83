// Keyboard, mouse and control commands, and whiteboard events.
#include "ipc/compiled_codec.hpp"

namespace lumavane::ipc::codec {

template struct Compiled<Tagged<KeyboardDecl>>;
template struct Compiled<Tagged<KeyboardResponseDecl>>;
template struct Compiled<Tagged<MouseDecl>>;
template struct Compiled<Tagged<ControlDecl>>;
template struct Compiled<WhiteboardCodec>;

}  // namespace lumavane::ipc::codec
