// The payload types of the IPC messages: records, nested enums and the shapes the catalogue
// gives them. The configuration records belong to the configuration store and are used here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "inpral/input_key.hpp"
#include "privacy_mode/privacy_mode_state.hpp"
#include "zel_common/config/records.hpp"

namespace lumavane::ipc {

using Bytes = std::vector<std::uint8_t>;
using zel_common::config::Config;
using zel_common::config::Config2;
using zel_common::config::KeyPair;
using zel_common::config::Socks5Server;

// Immutable bytes that copies share.
class SharedBytes {
  public:
    // Points at the shared empty buffer from empty(), so default construction allocates nothing
    // per object and bytes_ is non-null from the start. A move leaves the source with a null
    // pointer, so assign to a moved-from object before reading it.
    SharedBytes() : bytes_(empty()) {}
    // Takes the vector by value and moves it in, so a caller that passes a temporary or uses
    // std::move avoids copying the buffer. An empty vector passed here still gets its own
    // allocation, yet compares equal to a default-constructed object.
    explicit SharedBytes(Bytes bytes) : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}
    // The reference stays valid while at least one SharedBytes still holds this buffer; assigning
    // to or destroying the last holder ends it.
    const Bytes& bytes() const { return *bytes_; }
    // May be null when size() is 0, so use the pointer together with size().
    const std::uint8_t* data() const { return bytes_->data(); }
    std::size_t size() const { return bytes_->size(); }
    // Compares contents, not pointers: two separately built buffers holding {1, 2} are equal.
    // Structs with a SharedBytes member inherit this through their defaulted operator==, so
    // comparing large equal blocks costs time in proportion to their length.
    bool operator==(const SharedBytes& other) const { return *bytes_ == *other.bytes_; }

  private:
    // The function-local static is built once, on first use, and C++ makes that initialisation
    // thread-safe. It also works for a SharedBytes constructed during static initialisation in
    // another source file.
    static const std::shared_ptr<const Bytes>& empty() {
        static const auto e = std::make_shared<const Bytes>();
        return e;
    }
    std::shared_ptr<const Bytes> bytes_;
};

// The payload of a unit variant.
struct Unit {
    // There are no members to compare, so two Units are equal.
    bool operator==(const Unit&) const = default;
};

using StringMap = zel_common::config::OptionMap;  // option maps share the store's type
using SyncConfigPair = std::pair<Config, Config2>;
using NamedValue = std::pair<std::string, std::optional<std::string>>;  // `Config` message
using StringPair = std::pair<std::string, std::string>;
using OnlineStatus = std::pair<std::int64_t, bool>;
using SocksWsPair = std::pair<std::optional<Socks5Server>, std::string>;
using SharedBytesList = std::vector<SharedBytes>;

// The defaulted operator== compares each member, so a field added here joins the comparison
// without further work. Flags start false and id starts at 0, which means a partly filled Login
// grants nothing that was not set explicitly.
struct Login {
    std::int32_t id = 0;
    bool is_file_transfer = false;
    bool is_view_camera = false;
    bool is_terminal = false;
    std::string peer_id;
    std::string name;
    std::string avatar;
    bool authorized = false;
    std::string port_forward;
    bool keyboard = false;
    bool clipboard = false;
    bool audio = false;
    bool file = false;
    bool file_transfer_enabled = false;
    bool restart = false;
    bool recording = false;
    bool block_input = false;
    bool privacy_mode = false;
    bool from_switch = false;
    bool operator==(const Login&) const = default;
};

struct ChatMessage {
    std::string text;
    bool operator==(const ChatMessage&) const = default;
};

struct SwitchPermission {
    std::string name;
    bool enabled = false;
    bool operator==(const SwitchPermission&) const = default;
};

// Ok: the bytes; Err: the error text.
struct BytesResult {
    // The active index separates success (0) from failure (1). A default-constructed value is
    // success with no bytes, so a failure has to be stored explicitly. Equality checks the index
    // first: empty Bytes and an empty error string are different results.
    std::variant<Bytes, std::string> value;
    bool operator==(const BytesResult&) const = default;
};

struct ReadJobInitResult {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    BytesResult result;
    bool operator==(const ReadJobInitResult&) const = default;
};

struct FileBlockFromCM {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    // Still takes part in operator==, so two messages that match in all other fields differ if
    // their bytes differ. Copying the message shares this buffer instead of duplicating it.
    SharedBytes block;  // never carried in the text
    bool compressed = false;
    std::int32_t conn_id = 0;
    bool operator==(const FileBlockFromCM&) const = default;
};

struct FileReadDone {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::int32_t conn_id = 0;
    bool operator==(const FileReadDone&) const = default;
};

struct FileReadError {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    std::int32_t conn_id = 0;
    bool operator==(const FileReadError&) const = default;
};

struct FileDigestFromCM {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    // Comes before file_size here, while fs::CheckDigest declares file_size first. Both are
    // 64-bit, so a positional initialiser with the two swapped compiles silently: {1, 0, 100, 200}
    // sets last_modified to 100 here but file_size to 100 there.
    std::uint64_t last_modified = 0;
    std::uint64_t file_size = 0;
    bool is_resume = false;
    std::int32_t conn_id = 0;
    bool operator==(const FileDigestFromCM&) const = default;
};

struct AllFilesResult {
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    std::string path;
    BytesResult result;
    bool operator==(const AllFilesResult&) const = default;
};

// File-transfer commands.
namespace fs {
using FileEntry = std::pair<std::string, std::uint64_t>;  // name, size
// Gives each command a member-wise equality, which std::variant needs from its alternatives before
// two FS values can be compared. The macro leaves out the semicolon, so each use supplies it, and
// it is undefined again at the end of the namespace.
#define LUMAVANE_FS_EQ(T) bool operator==(const T&) const = default
// Has the same fields as ReadDir, so the type alone tells the two requests apart. As the first
// alternative of FS, it is also what a default-constructed FS holds, with an empty dir.
struct ReadEmptyDirs {
    std::string dir;
    bool include_hidden = false;
    LUMAVANE_FS_EQ(ReadEmptyDirs);
};
struct ReadDir {
    std::string dir;
    bool include_hidden = false;
    LUMAVANE_FS_EQ(ReadDir);
};
struct RemoveDir {
    std::string path;
    std::int32_t id = 0;
    bool recursive = false;
    LUMAVANE_FS_EQ(RemoveDir);
};
struct RemoveFile {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    LUMAVANE_FS_EQ(RemoveFile);
};
struct CreateDir {
    std::string path;
    std::int32_t id = 0;
    LUMAVANE_FS_EQ(CreateDir);
};
struct NewWrite {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::vector<FileEntry> files;
    bool overwrite_detection = false;
    // Stored separately from the sizes in files; nothing in this struct computes it or checks it
    // against them.
    std::uint64_t total_size = 0;
    std::int32_t conn_id = 0;
    LUMAVANE_FS_EQ(NewWrite);
};
struct CancelWrite {
    std::int32_t id = 0;
    LUMAVANE_FS_EQ(CancelWrite);
};
struct WriteBlock {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    // Copying the command shares the block's buffer, whereas the plain Bytes in SendConfirm is
    // duplicated on copy.
    SharedBytes data;
    bool compressed = false;
    LUMAVANE_FS_EQ(WriteBlock);
};
struct WriteDone {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    LUMAVANE_FS_EQ(WriteDone);
};
struct WriteError {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    LUMAVANE_FS_EQ(WriteError);
};
struct WriteOffset {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint32_t offset_blk = 0;
    LUMAVANE_FS_EQ(WriteOffset);
};
struct CheckDigest {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t file_size = 0;
    std::uint64_t last_modified = 0;
    bool is_upload = false;
    bool is_resume = false;
    LUMAVANE_FS_EQ(CheckDigest);
};
struct SendConfirm {
    Bytes value;
    LUMAVANE_FS_EQ(SendConfirm);
};
struct Rename {
    std::int32_t id = 0;
    std::string path;
    std::string new_name;
    LUMAVANE_FS_EQ(Rename);
};
struct ReadFile {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    bool overwrite_detection = false;
    LUMAVANE_FS_EQ(ReadFile);
};
// Carries conn_id as well as id, unlike CancelWrite, which is identified by id alone.
struct CancelRead {
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    LUMAVANE_FS_EQ(CancelRead);
};
struct SendConfirmForRead {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool skip = false;
    std::uint32_t offset_blk = 0;
    std::int32_t conn_id = 0;
    LUMAVANE_FS_EQ(SendConfirmForRead);
};
struct ReadAllFiles {
    std::string path;
    std::int32_t id = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    LUMAVANE_FS_EQ(ReadAllFiles);
};
#undef LUMAVANE_FS_EQ
}  // namespace fs

using FS =
    std::variant<fs::ReadEmptyDirs, fs::ReadDir, fs::RemoveDir, fs::RemoveFile, fs::CreateDir,
                 fs::NewWrite, fs::CancelWrite, fs::WriteBlock, fs::WriteDone, fs::WriteError,
                 fs::WriteOffset, fs::CheckDigest, fs::SendConfirm, fs::Rename, fs::ReadFile,
                 fs::CancelRead, fs::SendConfirmForRead, fs::ReadAllFiles>;

// Keys: the input library's key enumeration.
#define LUMAVANE_IPC_UNIT_KEYS INPRAL_UNIT_KEYS
using inpral::InputKey;
using inpral::KeyLayout;
using inpral::KeyRaw;
using inpral::UnitKey;

namespace keyboard {
struct Sequence {
    std::string text;
    bool operator==(const Sequence&) const = default;
};
// KeyDown, KeyUp, KeyClick and GetKeyState each wrap one InputKey. The separate types keep the
// action in the variant's index, so pressing and releasing the same key compare unequal as
// DataKeyboard values.
struct KeyDown {
    InputKey key;
    bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
    InputKey key;
    bool operator==(const KeyUp&) const = default;
};
struct KeyClick {
    InputKey key;
    bool operator==(const KeyClick&) const = default;
};
struct GetKeyState {
    InputKey key;
    bool operator==(const GetKeyState&) const = default;
};
}  // namespace keyboard
using DataKeyboard = std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp,
                                  keyboard::KeyClick, keyboard::GetKeyState>;

// The one reply: GetKeyState with the key's state.
struct DataKeyboardResponse {
    // Starts false, so a reply that was left unset looks the same as a real answer of false.
    bool get_key_state = false;
    bool operator==(const DataKeyboardResponse&) const = default;
};

// Values run from Left = 0 to ScrollRight = 8 by position, so inserting or reordering entries
// renumbers those after them. Scroll directions count as buttons here, while ScrollX and ScrollY
// carry a signed amount.
enum class PointerButton : std::uint8_t {
    Left,
    Middle,
    Right,
    Back,
    Forward,
    ScrollUp,
    ScrollDown,
    ScrollLeft,
    ScrollRight
};

namespace mouse {
// First alternative of DataMouse, so a default-constructed DataMouse is a real move to (0, 0), not
// an empty command.
struct MoveTo {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const MoveTo&) const = default;
};
struct MoveRelative {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const MoveRelative&) const = default;
};
struct Down {
    // The empty braces give the enum value 0, which is Left; the same holds in Up and Click.
    PointerButton button{};
    bool operator==(const Down&) const = default;
};
struct Up {
    PointerButton button{};
    bool operator==(const Up&) const = default;
};
struct Click {
    PointerButton button{};
    bool operator==(const Click&) const = default;
};
struct ScrollX {
    std::int32_t value = 0;
    bool operator==(const ScrollX&) const = default;
};
struct ScrollY {
    std::int32_t value = 0;
    bool operator==(const ScrollY&) const = default;
};
struct Refresh {
    bool operator==(const Refresh&) const = default;
};
}  // namespace mouse
using DataMouse = std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up,
                               mouse::Click, mouse::ScrollX, mouse::ScrollY, mouse::Refresh>;

// The fields are grouped by axis, not by corner: {0, 1920, 0, 1080} means x from 0 to 1920 and y
// from 0 to 1080. All four are signed, so an area may start at negative coordinates.
struct Resolution {
    std::int32_t minx = 0;
    std::int32_t maxx = 0;
    std::int32_t miny = 0;
    std::int32_t maxy = 0;
    bool operator==(const Resolution&) const = default;
};
using DataControl = std::variant<Resolution>;

struct Cursor {
    // Floats are compared exactly by the defaulted operator==, so a tiny rounding difference makes
    // two cursors unequal, and a NaN makes a cursor unequal to itself.
    float x = 0;
    float y = 0;
    std::uint32_t argb = 0;
    std::int32_t btns = 0;
    std::string text;
    bool operator==(const Cursor&) const = default;
};
namespace event {
struct Clear {
    bool operator==(const Clear&) const = default;
};
struct Exit {
    bool operator==(const Exit&) const = default;
};
}  // namespace event
using CustomEvent = std::variant<Cursor, event::Clear, event::Exit>;
using WhiteboardEvent = std::pair<std::string, CustomEvent>;

namespace portable {
// Empty types such as this one carry their meaning in the variant's index alone. Being first, Ping
// is what a default-constructed DataPortableService holds.
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct AuthToken {
    std::string value;
    bool operator==(const AuthToken&) const = default;
};
struct AuthResult {
    bool value = false;
    bool operator==(const AuthResult&) const = default;
};
struct ConnCount {
    // No value and a count of 0 are different states and compare unequal, so check for a value
    // before reading it.
    std::optional<std::uint64_t> value;
    bool operator==(const ConnCount&) const = default;
};
struct Mouse {
    // Elements are told apart by position. The two trailing bools share a type, so std::get<bool>
    // does not compile and they must be read by index 4 and 5. The tuple's default constructor
    // zeroes the numbers and bools, so no initialiser is needed.
    std::tuple<Bytes, std::int32_t, std::string, std::uint32_t, bool, bool> value;
    bool operator==(const Mouse&) const = default;
};
struct Pointer {
    std::pair<Bytes, std::int32_t> value;
    bool operator==(const Pointer&) const = default;
};
struct Key {
    Bytes value;
    bool operator==(const Key&) const = default;
};
struct RequestStart {
    bool operator==(const RequestStart&) const = default;
};
struct WillClose {
    bool operator==(const WillClose&) const = default;
};
struct CmShowElevation {
    bool value = false;
    bool operator==(const CmShowElevation&) const = default;
};
}  // namespace portable
using DataPortableService =
    std::variant<portable::Ping, portable::Pong, portable::AuthToken, portable::AuthResult,
                 portable::ConnCount, portable::Mouse, portable::Pointer, portable::Key,
                 portable::RequestStart, portable::WillClose, portable::CmShowElevation>;

using privacy_mode::PrivacyModeState;
using PrivacyModeResult = std::tuple<std::int32_t, PrivacyModeState, std::string>;

enum class SwitchSidesUuidAction : std::uint8_t { Check, Consume };
struct SwitchSidesUuid {
    std::string first;
    std::string second;
    // Starts as Check, so Consume has to be chosen explicitly.
    SwitchSidesUuidAction action = SwitchSidesUuidAction::Check;
    // Has three states: unset, false and true. Testing the optional itself asks whether a value is
    // present, so one that holds false still tests as true; read the contained value for the
    // answer.
    std::optional<bool> flag;
    bool operator==(const SwitchSidesUuid&) const = default;
};

}  // namespace lumavane::ipc
