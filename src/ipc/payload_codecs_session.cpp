// The struct variants of `Data` (login, chat and permission, file-transfer results), the
// portable-service messages, the privacy-mode result and the switch-sides tuple.
#include "ipc/compiled_codec.hpp"

namespace lumavane::ipc::codec {

template struct Compiled<Record<LoginDecl>>;
template struct Compiled<Record<ChatMessageDecl>>;
template struct Compiled<Record<SwitchPermissionDecl>>;
template struct Compiled<Record<ReadJobInitResultDecl>>;
template struct Compiled<Record<FileBlockFromCmDecl>>;
template struct Compiled<Record<FileReadDoneDecl>>;
template struct Compiled<Record<FileReadErrorDecl>>;
template struct Compiled<Record<FileDigestFromCmDecl>>;
template struct Compiled<Record<AllFilesResultDecl>>;
template struct Compiled<Tagged<PortableDecl>>;
template struct Compiled<PrivacyModeResultCodec>;
template struct Compiled<SwitchSidesUuidCodec>;

}  // namespace lumavane::ipc::codec
