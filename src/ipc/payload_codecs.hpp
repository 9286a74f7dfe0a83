// One declaration per payload type of the catalogue: the records with their fields, the
// nested envelopes with their variants and contents, and the externally tagged enums. The
// configuration records, read by their own lenient rules, are declared in config_codecs.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>

#include "ipc/config_codecs.hpp"
#include "ipc/enum_codecs.hpp"
#include "ipc/record_codecs.hpp"

namespace lumavane::ipc::codec {

// A struct variant of enum `Enum`: a JSON object holding every field.
#define LUMAVANE_STRUCT_VARIANT(decl, T, Enum, Variant, ...)                                 \
    struct decl {                                                                            \
        using type = T;                                                                      \
        using Self = T;                                                                      \
        static constexpr std::string_view expecting = "struct variant " #Enum "::" #Variant; \
        static constexpr auto fields = std::tuple{__VA_ARGS__};                              \
    }

// A codec whose functions are compiled once, in the payload_codecs_*.cpp file that names it
// (compiled_codec.hpp), instead of in every file that reads or writes its payload.
template <class Engine>
struct Compiled {
    using type = typename Engine::type;
    using engine = Engine;
    // Both readers fill the same type: json works from the reader alone, while buffered is also
    // handed a value that was read into a buffer earlier.
    static bool json(Reader& r, type& out);
    static bool buffered(Reader& r, BufferedValue& v, type& out);
    static void write(std::string& out, const type& v);
};

// A short name for the tables below, undefined again at the end of this header so that a
// one-letter macro does not reach the files that include it.
#define F LUMAVANE_FIELD

// --- login, chat and permission; file-transfer results ----------------------------------

LUMAVANE_STRUCT_VARIANT(LoginDecl, ipc::Login, Data, Login, F(I32, id), F(Bool, is_file_transfer),
                        F(Bool, is_view_camera), F(Bool, is_terminal), F(String, peer_id),
                        F(String, name), F(String, avatar), F(Bool, authorized),
                        F(String, port_forward), F(Bool, keyboard), F(Bool, clipboard),
                        F(Bool, audio), F(Bool, file), F(Bool, file_transfer_enabled),
                        F(Bool, restart), F(Bool, recording), F(Bool, block_input),
                        F(Bool, privacy_mode), F(Bool, from_switch));
// The enum and variant arguments are used as text alone: here they give "struct variant
// Data::ChatMessage". The C++ type comes from the second argument, so a wrong variant name would
// still compile and show up in the expected text.
LUMAVANE_STRUCT_VARIANT(ChatMessageDecl, ipc::ChatMessage, Data, ChatMessage, F(String, text));
LUMAVANE_STRUCT_VARIANT(SwitchPermissionDecl, ipc::SwitchPermission, Data, SwitchPermission,
                        F(String, name), F(Bool, enabled));

// Ok: the bytes; Err: the error text. Both variants carry a value, so neither name stands
// alone, and an object key that is not a string names what was expected by both names.
struct BytesResultDecl {
    using type = BytesResult;
    // One index runs through names, newtypes and the variant inside BytesResult: 0 is "Ok" with
    // the bytes, 1 is "Err" with the text. Reordering one of them alone would pair a name with the
    // wrong content.
    static constexpr std::array<std::string_view, 2> names = {"Ok", "Err"};
    static constexpr std::string_view identifier = "`Ok` or `Err`";
    // With no unit variants the newtypes start at index 0, and set_unit has nothing to do.
    static constexpr std::size_t units = 0;
    static void set_unit(std::size_t, BytesResult&) {}
    using newtypes = std::tuple<ByteVec, String>;
    template <std::size_t J>
    static auto& select(BytesResult& r) {
        // Whatever the result held is destroyed, and the caller gets a reference to the new, empty
        // content to fill.
        return r.value.template emplace<J>();
    }
    template <std::size_t J>
    static const auto& get(const BytesResult& r) {
        // J has to equal index(r): for the other alternative get_if gives null, which must not be
        // dereferenced.
        return *std::get_if<J>(&r.value);
    }
    static std::size_t index(const BytesResult& r) { return r.value.index(); }
};
using BytesResultCodec = External<BytesResultDecl>;

// The result member is an externally tagged value inside the record, so a failure reads as
// "result": {"Err": "text"}.
LUMAVANE_STRUCT_VARIANT(ReadJobInitResultDecl, ipc::ReadJobInitResult, Data, ReadJobInitResult,
                        F(I32, id), F(I32, file_num), F(Bool, include_hidden), F(I32, conn_id),
                        F(BytesResultCodec, result));
// `block` never travels in the text: it is not a field here, and reading leaves it empty.
LUMAVANE_STRUCT_VARIANT(FileBlockFromCmDecl, ipc::FileBlockFromCM, Data, FileBlockFromCM,
                        F(I32, id), F(I32, file_num), F(Bool, compressed), F(I32, conn_id));
LUMAVANE_STRUCT_VARIANT(FileReadDoneDecl, ipc::FileReadDone, Data, FileReadDone, F(I32, id),
                        F(I32, file_num), F(I32, conn_id));
LUMAVANE_STRUCT_VARIANT(FileReadErrorDecl, ipc::FileReadError, Data, FileReadError, F(I32, id),
                        F(I32, file_num), F(String, err), F(I32, conn_id));
LUMAVANE_STRUCT_VARIANT(FileDigestFromCmDecl, ipc::FileDigestFromCM, Data, FileDigestFromCM,
                        F(I32, id), F(I32, file_num), F(U64, last_modified), F(U64, file_size),
                        F(Bool, is_resume), F(I32, conn_id));
// The outcome uses the same codec as in ReadJobInitResult, so a change to the "Ok" and "Err" form
// affects both messages.
LUMAVANE_STRUCT_VARIANT(AllFilesResultDecl, ipc::AllFilesResult, Data, AllFilesResult, F(I32, id),
                        F(I32, conn_id), F(String, path), F(BytesResultCodec, result));

// --- file-transfer commands -------------------------------------------------------------

using FileEntriesCodec = List<Pair<String, U64>>;

// From here on the expected texts name the enum FS, as in "struct variant FS::ReadEmptyDirs". A
// declaration takes part in the envelope only through its entry in the contents of FsDecl.
LUMAVANE_STRUCT_VARIANT(ReadEmptyDirsDecl, fs::ReadEmptyDirs, FS, ReadEmptyDirs, F(String, dir),
                        F(Bool, include_hidden));
LUMAVANE_STRUCT_VARIANT(ReadDirDecl, fs::ReadDir, FS, ReadDir, F(String, dir),
                        F(Bool, include_hidden));
LUMAVANE_STRUCT_VARIANT(RemoveDirDecl, fs::RemoveDir, FS, RemoveDir, F(String, path), F(I32, id),
                        F(Bool, recursive));
LUMAVANE_STRUCT_VARIANT(RemoveFileDecl, fs::RemoveFile, FS, RemoveFile, F(String, path), F(I32, id),
                        F(I32, file_num));
LUMAVANE_STRUCT_VARIANT(CreateDirDecl, fs::CreateDir, FS, CreateDir, F(String, path), F(I32, id));
// Each entry of files is a pair of a text and an unsigned 64-bit number, not a record with named
// members.
LUMAVANE_STRUCT_VARIANT(NewWriteDecl, fs::NewWrite, FS, NewWrite, F(String, path), F(I32, id),
                        F(I32, file_num), F(FileEntriesCodec, files), F(Bool, overwrite_detection),
                        F(U64, total_size), F(I32, conn_id));
LUMAVANE_STRUCT_VARIANT(CancelWriteDecl, fs::CancelWrite, FS, CancelWrite, F(I32, id));
// The block's bytes are a field of this record, whereas FileBlockFromCM leaves its block out of
// the field list.
LUMAVANE_STRUCT_VARIANT(WriteBlockDecl, fs::WriteBlock, FS, WriteBlock, F(I32, id),
                        F(I32, file_num), F(SharedBytesCodec, data), F(Bool, compressed));
LUMAVANE_STRUCT_VARIANT(WriteDoneDecl, fs::WriteDone, FS, WriteDone, F(I32, id), F(I32, file_num));
LUMAVANE_STRUCT_VARIANT(WriteErrorDecl, fs::WriteError, FS, WriteError, F(I32, id),
                        F(I32, file_num), F(String, err));
LUMAVANE_STRUCT_VARIANT(WriteOffsetDecl, fs::WriteOffset, FS, WriteOffset, F(I32, id),
                        F(I32, file_num), F(U32, offset_blk));
// The size stands before the modification time here and after it in FileDigestFromCM, so a field
// list copied from one to the other changes the order.
LUMAVANE_STRUCT_VARIANT(CheckDigestDecl, fs::CheckDigest, FS, CheckDigest, F(I32, id),
                        F(I32, file_num), F(U64, file_size), F(U64, last_modified),
                        F(Bool, is_upload), F(Bool, is_resume));
LUMAVANE_STRUCT_VARIANT(RenameDecl, fs::Rename, FS, Rename, F(I32, id), F(String, path),
                        F(String, new_name));
LUMAVANE_STRUCT_VARIANT(ReadFileDecl, fs::ReadFile, FS, ReadFile, F(String, path), F(I32, id),
                        F(I32, file_num), F(Bool, include_hidden), F(I32, conn_id),
                        F(Bool, overwrite_detection));
LUMAVANE_STRUCT_VARIANT(CancelReadDecl, fs::CancelRead, FS, CancelRead, F(I32, id),
                        F(I32, conn_id));
LUMAVANE_STRUCT_VARIANT(SendConfirmForReadDecl, fs::SendConfirmForRead, FS, SendConfirmForRead,
                        F(I32, id), F(I32, file_num), F(Bool, skip), F(U32, offset_blk),
                        F(I32, conn_id));
LUMAVANE_STRUCT_VARIANT(ReadAllFilesDecl, fs::ReadAllFiles, FS, ReadAllFiles, F(String, path),
                        F(I32, id), F(Bool, include_hidden), F(I32, conn_id));

// Entry i of names belongs to entry i of contents. SendConfirm, for example, is entry 12 in both,
// between CheckDigest at 11 and Rename at 13. A new command has to go in at the same place in each
// list, or every command after it gets its neighbour's content.
struct FsDecl {
    using type = FS;
    static constexpr std::string_view name = "FS";
    // The size has to follow the list: one name too many does not compile, but a size that is too
    // large compiles and leaves empty names at the end.
    static constexpr std::array<std::string_view, 18> names = {
        "ReadEmptyDirs",      "ReadDir",     "RemoveDir",   "RemoveFile",
        "CreateDir",          "NewWrite",    "CancelWrite", "WriteBlock",
        "WriteDone",          "WriteError",  "WriteOffset", "CheckDigest",
        "SendConfirm",        "Rename",      "ReadFile",    "CancelRead",
        "SendConfirmForRead", "ReadAllFiles"};
    // SendConfirm is the one newtype variant: its content is the byte vector itself.
    using contents =
        std::tuple<Record<ReadEmptyDirsDecl>, Record<ReadDirDecl>, Record<RemoveDirDecl>,
                   Record<RemoveFileDecl>, Record<CreateDirDecl>, Record<NewWriteDecl>,
                   Record<CancelWriteDecl>, Record<WriteBlockDecl>, Record<WriteDoneDecl>,
                   Record<WriteErrorDecl>, Record<WriteOffsetDecl>, Record<CheckDigestDecl>,
                   Newtype<&fs::SendConfirm::value, ByteVec>, Record<RenameDecl>,
                   Record<ReadFileDecl>, Record<CancelReadDecl>, Record<SendConfirmForReadDecl>,
                   Record<ReadAllFilesDecl>>;
};
using FsCodec = Compiled<Tagged<FsDecl>>;

// --- keyboard ---------------------------------------------------------------------------

struct InputKeyDecl {
    using type = InputKey;
    // The macro turns each unit key into a quoted name and a comma, so the unit keys fill the
    // places from 0 in the order of LUMAVANE_IPC_UNIT_KEYS. "Layout" then stands at kUnitKeyCount
    // and "Raw" one place after it, which is why the size has the + 2.
    static constexpr std::array<std::string_view, inpral::kUnitKeyCount + 2> names = {
#define LUMAVANE_X(key) #key,
        LUMAVANE_IPC_UNIT_KEYS(LUMAVANE_X)
#undef LUMAVANE_X
            "Layout",
        "Raw"};
    static constexpr std::string_view identifier = "variant identifier";
    // Names below this index carry no content; a name at index i from here on takes entry i -
    // units of newtypes.
    static constexpr std::size_t units = inpral::kUnitKeyCount;
    // The index is cast straight to the enum, so UnitKey has to be numbered from 0 in the order of
    // the macro's list, and i has to be below units.
    static void set_unit(std::size_t i, InputKey& k) {
        k = static_cast<UnitKey>(i);
    }
    using newtypes = std::tuple<Newtype<&KeyLayout::ch, Char>, Newtype<&KeyRaw::code, U16>>;
    template <std::size_t J>
    static auto& select(InputKey& k) {
        // All unit keys share alternative 0 of InputKey, so newtype J is alternative J + 1: Layout
        // is 1 and Raw is 2.
        return k.template emplace<J + 1>();
    }
    template <std::size_t J>
    static const auto& get(const InputKey& k) {
        // J has to be index(k) - units. For a Raw key index gives units + 1, so J is 1 and
        // alternative 2 is read; another J would dereference null.
        return *std::get_if<J + 1>(&k);
    }
    static std::size_t index(const InputKey& k) {
        // A value beyond the list is written as the last unit key. It must not reach the places of
        // "Layout" and "Raw", whose content this alternative does not hold.
        if (auto* u = std::get_if<UnitKey>(&k))
            return std::min(static_cast<std::size_t>(*u), units - 1);  // never out of bounds
        // Alternative 1, the layout key, gives units + 0 and alternative 2, the raw key, gives
        // units + 1: their places in names.
        return units + k.index() - 1;
    }
};
using InputKeyCodec = External<InputKeyDecl>;

// KeyDown, KeyUp, KeyClick and GetKeyState share one key codec, so a change to how a key is
// written affects all four; Sequence holds a plain text instead.
struct KeyboardDecl {
    using type = DataKeyboard;
    static constexpr std::string_view name = "DataKeyboard";
    static constexpr std::array<std::string_view, 5> names = {"Sequence", "KeyDown", "KeyUp",
                                                              "KeyClick", "GetKeyState"};
    using contents = std::tuple<Newtype<&keyboard::Sequence::text, String>,
                                Newtype<&keyboard::KeyDown::key, InputKeyCodec>,
                                Newtype<&keyboard::KeyUp::key, InputKeyCodec>,
                                Newtype<&keyboard::KeyClick::key, InputKeyCodec>,
                                Newtype<&keyboard::GetKeyState::key, InputKeyCodec>>;
};

// One variant, held as the plain struct of its one value.
struct KeyboardResponseDecl {
    using type = DataKeyboardResponse;
    static constexpr std::string_view name = "DataKeyboardResponse";
    static constexpr std::array<std::string_view, 1> names = {"GetKeyState"};
    using contents = std::tuple<Newtype<&DataKeyboardResponse::get_key_state, Bool>>;
    // There are no alternatives to switch between, so select and get hand back the object itself
    // and the index is fixed at 0. The member pointer in contents then leads to the value.
    struct access {
        template <std::size_t>
        static DataKeyboardResponse& select(DataKeyboardResponse& v) {
            return v;
        }
        static std::size_t index(const DataKeyboardResponse&) { return 0; }
        template <std::size_t>
        static const DataKeyboardResponse& get(const DataKeyboardResponse& v) {
            return v;
        }
    };
};

// --- mouse, control, whiteboard ---------------------------------------------------------

// Enums of unit variants held as a C++ enum whose values are the variant indexes.
template <class E, std::size_t N>
struct UnitEnumDecl {
    using type = E;
    static constexpr std::string_view identifier = "variant identifier";
    // Every variant is a unit, so newtypes is empty and there is no content to select. select and
    // get complete the set of functions that the other externally tagged declarations have, and
    // leave the value as it is.
    static constexpr std::size_t units = N;
    // The cast checks nothing: i has to be below N, and the enumerators have to be numbered from 0
    // in the order of the names that the derived declaration lists.
    static void set_unit(std::size_t i, E& e) { e = static_cast<E>(i); }
    using newtypes = std::tuple<>;
    template <std::size_t>
    static E& select(E& e) {
        return e;
    }
    template <std::size_t>
    static const E& get(const E& e) {
        return e;
    }
    // a value outside the enum is written as its last variant, never read out of bounds
    static std::size_t index(const E& e) { return std::min(static_cast<std::size_t>(e), N - 1); }
};

// The 9 given to the base and the size of names have to agree, because the base limits indexes by
// its own N. A stored value of 12, for example, is written as entry 8, "ScrollRight".
struct PointerButtonDecl : UnitEnumDecl<PointerButton, 9> {
    static constexpr std::array<std::string_view, 9> names = {
        "Left",     "Middle",     "Right",      "Back",       "Forward",
        "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};
};
using PointerButtonCodec = External<PointerButtonDecl>;

// The count inside the second text is written by hand, so it has to change together with the
// members that MouseDecl lists for this tuple.
struct MoveToShape {
    static constexpr std::string_view not_array = "tuple variant DataMouse::MoveTo";
    static constexpr std::string_view too_short = "tuple variant DataMouse::MoveTo with 2 elements";
};
struct MoveRelativeShape {
    static constexpr std::string_view not_array = "tuple variant DataMouse::MoveRelative";
    static constexpr std::string_view too_short =
        "tuple variant DataMouse::MoveRelative with 2 elements";
};

// Three forms of content meet here. The two moves are tuples with x before y, the buttons and
// scrolls hold one value each, and Refresh has none. As elsewhere, the place in contents has to
// match the place in names.
struct MouseDecl {
    using type = DataMouse;
    static constexpr std::string_view name = "DataMouse";
    static constexpr std::array<std::string_view, 8> names = {
        "MoveTo", "MoveRelative", "Down", "Up", "Click", "ScrollX", "ScrollY", "Refresh"};
    using contents = std::tuple<
        Tuple<MoveToShape, mouse::MoveTo, Mem<I32, &mouse::MoveTo::x>, Mem<I32, &mouse::MoveTo::y>>,
        Tuple<MoveRelativeShape, mouse::MoveRelative, Mem<I32, &mouse::MoveRelative::x>,
              Mem<I32, &mouse::MoveRelative::y>>,
        Newtype<&mouse::Down::button, PointerButtonCodec>,
        Newtype<&mouse::Up::button, PointerButtonCodec>,
        Newtype<&mouse::Click::button, PointerButtonCodec>, Newtype<&mouse::ScrollX::value, I32>,
        Newtype<&mouse::ScrollY::value, I32>, UnitContent<mouse::Refresh>>;
};

// The fields go by axis, both x bounds and then both y bounds, rather than by corner. Code that
// fills or lists them in sequence has to keep to that.
LUMAVANE_STRUCT_VARIANT(ResolutionDecl, Resolution, DataControl, Resolution, F(I32, minx),
                        F(I32, maxx), F(I32, miny), F(I32, maxy));

// DataKeyboardResponse has a single variant too but supplies an access member of its own; this
// declaration has none and relies on the envelope's default access.
struct ControlDecl {
    using type = DataControl;
    static constexpr std::string_view name = "DataControl";
    static constexpr std::array<std::string_view, 1> names = {"Resolution"};
    using contents = std::tuple<Record<ResolutionDecl>>;
};

// A stand-alone record: an object, or an array of its five fields. Its written form opens
// with a member "t" naming the record, which readers skip like any other unknown member.
struct CursorDecl {
    using type = Cursor;
    using Self = Cursor;
    static constexpr std::string_view expecting = "struct Cursor";
    // The count is part of the text and has to equal the number of entries in fields.
    static constexpr std::string_view positional = "struct Cursor with 5 elements";
    static constexpr std::string_view written_tag = "Cursor";
    // The order gives each value its place in the array form: x is 0, y 1, argb 2, btns 3 and text
    // 4. Moving a field would make an array written in the old order fill the wrong members.
    static constexpr auto fields =
        std::tuple{F(F32, x), F(F32, y), F(U32, argb), F(I32, btns), F(String, text)};
};

struct CustomEventDecl {
    using type = CustomEvent;
    static constexpr std::string_view name = "CustomEvent";
    // "Cursor" leads to a whole record, while the other two names have no content. The record is
    // the same declaration that sets the written tag, so an event carries that tag inside its
    // content.
    static constexpr std::array<std::string_view, 3> names = {"Cursor", "Clear", "Exit"};
    using contents =
        std::tuple<Record<CursorDecl>, UnitContent<event::Clear>, UnitContent<event::Exit>>;
};

// The whiteboard's name and the event.
using WhiteboardCodec = Pair<String, Tagged<CustomEventDecl>>;

// --- portable service, privacy mode, switch sides ---------------------------------------

struct PortableDecl {
    using type = DataPortableService;
    static constexpr std::string_view name = "DataPortableService";
    // The names pair with contents by place: "Mouse" is entry 5 and "Pointer" entry 6 in both. The
    // content of "Mouse" is itself a tuple of six values, whose Nth entries run from 0 to 5 and so
    // follow the order of the C++ tuple.
    static constexpr std::array<std::string_view, 11> names = {
        "Ping",    "Pong", "AuthToken",    "AuthResult", "ConnCount",      "Mouse",
        "Pointer", "Key",  "RequestStart", "WillClose",  "CmShowElevation"};
    using MouseTuple = Tuple<TupleOfSize<6>, decltype(portable::Mouse::value), Nth<ByteVec, 0>,
                             Nth<I32, 1>, Nth<String, 2>, Nth<U32, 3>, Nth<Bool, 4>, Nth<Bool, 5>>;
    using contents = std::tuple<
        UnitContent<portable::Ping>, UnitContent<portable::Pong>,
        Newtype<&portable::AuthToken::value, String>, Newtype<&portable::AuthResult::value, Bool>,
        Newtype<&portable::ConnCount::value, Opt<Usize>>,
        Newtype<&portable::Mouse::value, MouseTuple>,
        Newtype<&portable::Pointer::value, Pair<ByteVec, I32>>,
        Newtype<&portable::Key::value, ByteVec>, UnitContent<portable::RequestStart>,
        UnitContent<portable::WillClose>, Newtype<&portable::CmShowElevation::value, Bool>>;
};

// Three unit variants, held as a C++ enum.
struct PrivacyStateDecl {
    using type = PrivacyModeState;
    static constexpr std::string_view name = "PrivacyModeState";
    static constexpr std::array<std::string_view, 3> names = {"OffSucceeded", "OffByPeer",
                                                              "OffUnknown"};
    using contents = std::tuple<UnitContent<PrivacyModeState>, UnitContent<PrivacyModeState>,
                                UnitContent<PrivacyModeState>>;
    // The state is a bare enum, so these functions translate between a variant index and an
    // enumerator where a std::variant would hold an alternative.
    struct access {
        template <std::size_t I>
        static PrivacyModeState& select(PrivacyModeState& s) {
            // Selecting the variant already stores the final value, since the content has nothing
            // left to fill in. The enumerators therefore have to be numbered 0 to 2 in the order
            // of names.
            s = static_cast<PrivacyModeState>(I);
            return s;
        }
        static std::size_t index(const PrivacyModeState& s) {
            // A value past the last enumerator is limited to 2 and written as "OffUnknown", which
            // keeps the look-up in names within bounds.
            return std::min<std::size_t>(static_cast<std::size_t>(s), 2);
        }
        template <std::size_t>
        static const PrivacyModeState& get(const PrivacyModeState& s) {
            return s;
        }
    };
};

// The connection id, how privacy mode was turned off, and a text.
using PrivacyModeResultCodec = Tuple<TupleOfSize<3>, PrivacyModeResult, Nth<I32, 0>,
                                     Nth<Tagged<PrivacyStateDecl>, 1>, Nth<String, 2>>;

// SwitchSidesUuidAction has to number Check as 0 and Consume as 1, because the base casts the
// index of the name to the enum. Swapping the names alone would turn a check into a consuming
// look-up.
struct SwitchSidesActionDecl : UnitEnumDecl<SwitchSidesUuidAction, 2> {
    static constexpr std::array<std::string_view, 2> names = {"Check", "Consume"};
};

// The 4 elements are first, second, action and flag, in that order. The flag counts although it is
// optional: it is empty in a question, and handle_switch_sides_uuid fills it in for the answer.
struct SwitchSidesUuidShape {
    static constexpr std::string_view not_array = "tuple variant Data::SwitchSidesUuid";
    static constexpr std::string_view too_short =
        "tuple variant Data::SwitchSidesUuid with 4 elements";
};
using SwitchSidesUuidCodec =
    Tuple<SwitchSidesUuidShape, SwitchSidesUuid, Mem<String, &SwitchSidesUuid::first>,
          Mem<String, &SwitchSidesUuid::second>,
          Mem<External<SwitchSidesActionDecl>, &SwitchSidesUuid::action>,
          Mem<Opt<Bool>, &SwitchSidesUuid::flag>>;

#undef F

}  // namespace lumavane::ipc::codec
