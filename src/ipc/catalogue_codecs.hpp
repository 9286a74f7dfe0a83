// The catalogue as one envelope declaration: every variant of `Data` with the codec of its
// payload, by the codec name the catalogue's table gives it. The reader and the writer are
// both driven by it.
#pragma once

#include <tuple>

#include "ipc/data.hpp"
#include "ipc/payload_codecs.hpp"

namespace lumavane::ipc::codec {

namespace by_name {
struct unit {
    using type = ipc::Unit;
};
using opt_string = Opt<String>;
using i64 = I64;
using opt_u32 = Opt<U32>;
using online_status = Opt<Pair<I64, Bool>>;
using named_value = Pair<String, Opt<String>>;
using opt_string_map = Opt<StringMapCodec>;
using opt_i32 = Opt<I32>;
using opt_key_pair = Opt<KeyPairCodec>;
using byte_vec = ByteVec;
using socks = Opt<Socks5ServerCodec>;
using sync_config = Opt<Pair<ConfigCodec, Config2Codec>>;
using boolean = Bool;
using string = String;
using string_pair = Pair<String, String>;
using opt_usize = Opt<Usize>;
using shared_bytes_list = List<SharedBytesCodec>;
using opt_string_pair = Opt<Pair<String, String>>;
using usize = Usize;
using socks_ws = Opt<Pair<Opt<Socks5ServerCodec>, String>>;
using opt_bool = Opt<Bool>;
using login = Compiled<Record<LoginDecl>>;
using chat_message = Compiled<Record<ChatMessageDecl>>;
using switch_permission = Compiled<Record<SwitchPermissionDecl>>;
using fs = FsCodec;
using privacy_mode_state = Compiled<PrivacyModeResultCodec>;
using keyboard = Compiled<Tagged<KeyboardDecl>>;
using keyboard_response = Compiled<Tagged<KeyboardResponseDecl>>;
using mouse = Compiled<Tagged<MouseDecl>>;
using control = Compiled<Tagged<ControlDecl>>;
using portable_service = Compiled<Tagged<PortableDecl>>;
using switch_sides_uuid = Compiled<SwitchSidesUuidCodec>;
using read_job_init_result = Compiled<Record<ReadJobInitResultDecl>>;
using file_block_from_cm = Compiled<Record<FileBlockFromCmDecl>>;
using file_read_done = Compiled<Record<FileReadDoneDecl>>;
using file_read_error = Compiled<Record<FileReadErrorDecl>>;
using file_digest_from_cm = Compiled<Record<FileDigestFromCmDecl>>;
using all_files_result = Compiled<Record<AllFilesResultDecl>>;
using whiteboard = Compiled<WhiteboardCodec>;
}  // namespace by_name

// The content of one variant: nothing for a unit variant, else the payload in `value`.
template <class M, class C>
using DataContent =
    std::conditional_t<std::is_same_v<C, by_name::unit>, UnitContent<M>, Newtype<&M::value, C>>;

namespace detail {
template <class First, class... Rest>
struct TupleOfRest {
    using type = std::tuple<Rest...>;
};
}  // namespace detail

struct DataDecl {
    using type = Data::Value;
    static constexpr std::string_view name = "Data";
    static constexpr std::array<std::string_view, kDataVariantCount> names = {
#define LUMAVANE_X(name, left, type, codec) #name,
        LUMAVANE_IPC_DATA_VARIANTS(LUMAVANE_X)
#undef LUMAVANE_X
    };
#define LUMAVANE_X(name, left, type, codec) , DataContent<msg::name, by_name::codec>
    using contents =
        typename detail::TupleOfRest<void LUMAVANE_IPC_DATA_VARIANTS(LUMAVANE_X)>::type;
#undef LUMAVANE_X
};
using DataCodec = Tagged<DataDecl>;

// What the catalogue's table says of a left-out "c" is what the payload's codec implies.
#define LUMAVANE_X(variant, left_out, payload, codec)                                             \
    static_assert(DataCodec::left[static_cast<std::size_t>(DataKind::variant)] == Left::left_out, \
                  "left-out content of " #variant);
LUMAVANE_IPC_DATA_VARIANTS(LUMAVANE_X)
#undef LUMAVANE_X

}  // namespace lumavane::ipc::codec
