// The file-transfer commands.
#include "ipc/compiled_codec.hpp"

namespace lumavane::ipc::codec {

template struct Compiled<Tagged<FsDecl>>;

}  // namespace lumavane::ipc::codec
