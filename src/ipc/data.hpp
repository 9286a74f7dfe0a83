// `Data`: the one message type of the local IPC channel, 60 variants in a fixed order. Each
// frame carries one value as the JSON text {"t": variant name, "c": payload}.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/expected.hpp"
#include "ipc/payloads.hpp"
#include "zel_common/json/reader.hpp"

namespace lumavane::ipc {

// The catalogue, in declaration order (the order is the variant index on the wire and in
// logs). Columns: name, what a left-out "c" means (Unit: the unit variant, Optional: the
// absent value, Required: an error), payload type, payload codec.
#define LUMAVANE_IPC_DATA_VARIANTS(X)                                            \
    X(Login, Required, ipc::Login, login)                                        \
    X(ChatMessage, Required, ipc::ChatMessage, chat_message)                     \
    X(SwitchPermission, Required, ipc::SwitchPermission, switch_permission)      \
    X(SystemInfo, Optional, std::optional<std::string>, opt_string)              \
    X(ClickTime, Required, std::int64_t, i64)                                    \
    X(MouseMoveTime, Required, std::int64_t, i64)                                \
    X(Authorize, Unit, ipc::Unit, unit)                                          \
    X(Close, Unit, ipc::Unit, unit)                                              \
    X(UserSid, Optional, std::optional<std::uint32_t>, opt_u32)                  \
    X(OnlineStatus, Optional, std::optional<ipc::OnlineStatus>, online_status)   \
    X(Config, Required, ipc::NamedValue, named_value)                            \
    X(Options, Optional, std::optional<ipc::StringMap>, opt_string_map)          \
    X(NatType, Optional, std::optional<std::int32_t>, opt_i32)                   \
    X(ConfirmedKey, Optional, std::optional<ipc::KeyPair>, opt_key_pair)         \
    X(RawMessage, Required, ipc::Bytes, byte_vec)                                \
    X(Socks, Optional, std::optional<ipc::Socks5Server>, socks)                  \
    X(FS, Required, ipc::FS, fs)                                                 \
    X(Test, Unit, ipc::Unit, unit)                                               \
    X(SyncConfig, Optional, std::optional<ipc::SyncConfigPair>, sync_config)     \
    X(ClipboardFileEnabled, Required, bool, boolean)                             \
    X(PrivacyModeState, Required, ipc::PrivacyModeResult, privacy_mode_state)    \
    X(TestRendezvousServer, Unit, ipc::Unit, unit)                               \
    X(Deployed, Unit, ipc::Unit, unit)                                           \
    X(Keyboard, Required, ipc::DataKeyboard, keyboard)                           \
    X(KeyboardResponse, Required, ipc::DataKeyboardResponse, keyboard_response)  \
    X(Mouse, Required, ipc::DataMouse, mouse)                                    \
    X(Control, Required, ipc::DataControl, control)                              \
    X(Theme, Required, std::string, string)                                      \
    X(Language, Required, std::string, string)                                   \
    X(Empty, Unit, ipc::Unit, unit)                                              \
    X(Disconnected, Unit, ipc::Unit, unit)                                       \
    X(DataPortableService, Required, ipc::DataPortableService, portable_service) \
    X(SwitchSidesRequest, Required, std::string, string)                         \
    X(SwitchSidesUuid, Required, ipc::SwitchSidesUuid, switch_sides_uuid)        \
    X(SwitchSidesBack, Unit, ipc::Unit, unit)                                    \
    X(UrlLink, Required, std::string, string)                                    \
    X(VoiceCallIncoming, Unit, ipc::Unit, unit)                                  \
    X(StartVoiceCall, Unit, ipc::Unit, unit)                                     \
    X(VoiceCallResponse, Required, bool, boolean)                                \
    X(CloseVoiceCall, Required, std::string, string)                             \
    X(FileTransferLog, Required, ipc::StringPair, string_pair)                   \
    X(CmErr, Required, std::string, string)                                      \
    X(ReadJobInitResult, Required, ipc::ReadJobInitResult, read_job_init_result) \
    X(FileBlockFromCM, Required, ipc::FileBlockFromCM, file_block_from_cm)       \
    X(FileReadDone, Required, ipc::FileReadDone, file_read_done)                 \
    X(FileReadError, Required, ipc::FileReadError, file_read_error)              \
    X(FileDigestFromCM, Required, ipc::FileDigestFromCM, file_digest_from_cm)    \
    X(AllFilesResult, Required, ipc::AllFilesResult, all_files_result)           \
    X(CheckHwcodec, Unit, ipc::Unit, unit)                                       \
    X(VideoConnCount, Optional, std::optional<std::uint64_t>, opt_usize)         \
    X(WaylandScreencastRestoreToken, Required, ipc::StringPair, string_pair)     \
    X(HwCodecConfig, Optional, std::optional<std::string>, opt_string)           \
    X(RemoveTrustedDevices, Required, ipc::SharedBytesList, shared_bytes_list)   \
    X(ClearTrustedDevices, Unit, ipc::Unit, unit)                                \
    X(InstallOption, Optional, std::optional<ipc::StringPair>, opt_string_pair)  \
    X(ControllingSessionCount, Required, std::uint64_t, usize)                   \
    X(SocksWs, Optional, std::optional<ipc::SocksWsPair>, socks_ws)              \
    X(HasNoActiveConns, Optional, std::optional<bool>, opt_bool)                 \
    X(Whiteboard, Required, ipc::WhiteboardEvent, whiteboard)                    \
    X(ControlPermissionsRemoteModify, Optional, std::optional<bool>, opt_bool)

// One struct per variant, holding its payload in `value`.
namespace msg {
#define LUMAVANE_X(name, left, type, codec)           \
    struct name {                                     \
        type value{};                                 \
        bool operator==(const name&) const = default; \
    };
LUMAVANE_IPC_DATA_VARIANTS(LUMAVANE_X)
#undef LUMAVANE_X
}  // namespace msg

// The variant index of each message, for logs and switches.
enum class DataKind : std::size_t {
#define LUMAVANE_X(name, left, type, codec) name,
    LUMAVANE_IPC_DATA_VARIANTS(LUMAVANE_X)
#undef LUMAVANE_X
};

inline constexpr std::size_t kDataVariantCount = 60;

// The variant's name, or an empty view for an index outside the catalogue.
std::string_view data_variant_name(std::size_t index);

namespace detail {
template <class First, class... Rest>
struct VariantOfRest {
    using type = std::variant<Rest...>;
};
}  // namespace detail

class Data {
  public:
#define LUMAVANE_X(name, left, type, codec) , msg::name
    using Value = detail::VariantOfRest<void LUMAVANE_IPC_DATA_VARIANTS(LUMAVANE_X)>::type;
#undef LUMAVANE_X
    static_assert(std::variant_size_v<Value> == kDataVariantCount);

    // From any variant's struct: Data(msg::SyncConfig{}), Data(msg::Close{}).
    template <class M, class = std::enable_if_t<!std::is_same_v<std::decay_t<M>, Data> &&
                                                std::is_constructible_v<Value, M&&>>>
    Data(M&& m) : value_(std::forward<M>(m)) {}

    // 0-based declaration order.
    std::size_t index() const {
        return value_.index();
    }
    DataKind kind() const {
        return static_cast<DataKind>(value_.index());
    }
    std::string_view name() const {
        return data_variant_name(index());
    }

    const Value& value() const {
        return value_;
    }
    Value& value() {
        return value_;
    }
    template <class M>
    const M* get_if() const {
        return std::get_if<M>(&value_);
    }
    template <class M>
    M* get_if() {
        return std::get_if<M>(&value_);
    }

    // The payload of `SyncConfig` (none: a query for the stored pair); nullptr for any other
    // variant.
    const std::optional<SyncConfigPair>* sync_config() const {
        auto* m = get_if<msg::SyncConfig>();
        return m ? &m->value : nullptr;
    }

    bool operator==(const Data&) const = default;

  private:
    Value value_;
};

using ReadError = zel_common::json::ReadError;

// Either the message read from one JSON text or the reading error.
using ReadResult = base::Expected<Data, ReadError>;

// Reads one JSON text as a message (either member order, or the [tag, payload] array form;
// white space only after it). The text is expected to be valid UTF-8.
ReadResult read_data(std::string_view text);

// The compact JSON text of a message: "t" first, then "c" unless the variant has no payload.
std::string write_data(const Data& data);
void write_data(std::string& out, const Data& data);

}  // namespace lumavane::ipc
