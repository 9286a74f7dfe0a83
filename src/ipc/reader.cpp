// The top-level reading of one frame's text into `Data`: the envelope in its object form
// (either member order, other members skipped) or its [tag, payload] array form, and the
// dispatch by variant index to the payload readers of both paths.
#include <fmt/format.h>

#include "ipc/catalogue.hpp"
#include "ipc/config_codecs.hpp"

namespace lumavane::ipc {

namespace {

using namespace codec;
using read::BufferedValue;
using read::Reader;

// Payloads whose readers are not part of the catalogue's reading side yet. A struct variant
// still rejects a payload that is not an object with its own message.
template <class T, bool Struct = false>
struct Unreadable {
    using type = T;
};

// The payload codec of each catalogue entry, by the name the catalogue gives it.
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
using socks = OptSocks5Server;
using sync_config = SyncConfigCodec;
using boolean = Bool;
using string = String;
using string_pair = Pair<String, String>;
using opt_usize = Opt<Usize>;
using shared_bytes_list = List<SharedBytesCodec>;
using opt_string_pair = Opt<Pair<String, String>>;
using usize = Usize;
using socks_ws = SocksWsCodec;
using opt_bool = Opt<Bool>;
using login = Unreadable<ipc::Login, true>;
using chat_message = Unreadable<ipc::ChatMessage, true>;
using switch_permission = Unreadable<ipc::SwitchPermission, true>;
using fs = Unreadable<ipc::FS>;
using privacy_mode_state = Unreadable<ipc::PrivacyModeResult>;
using keyboard = Unreadable<ipc::DataKeyboard>;
using keyboard_response = Unreadable<ipc::DataKeyboardResponse>;
using mouse = Unreadable<ipc::DataMouse>;
using control = Unreadable<ipc::DataControl>;
using portable_service = Unreadable<ipc::DataPortableService>;
using switch_sides_uuid = Unreadable<ipc::SwitchSidesUuid>;
using read_job_init_result = Unreadable<ipc::ReadJobInitResult, true>;
using file_block_from_cm = Unreadable<ipc::FileBlockFromCM, true>;
using file_read_done = Unreadable<ipc::FileReadDone, true>;
using file_read_error = Unreadable<ipc::FileReadError, true>;
using file_digest_from_cm = Unreadable<ipc::FileDigestFromCM, true>;
using all_files_result = Unreadable<ipc::AllFilesResult, true>;
using whiteboard = Unreadable<ipc::WhiteboardEvent>;
}  // namespace by_name

template <class C>
constexpr bool is_unreadable = false;
template <class T, bool S>
constexpr bool is_unreadable<Unreadable<T, S>> = true;
template <class C>
constexpr bool is_struct_variant = false;
template <class T>
constexpr bool is_struct_variant<Unreadable<T, true>> = true;

#define LUMAVANE_X(name, left, payload, codec)                                      \
    static_assert(std::is_same_v<by_name::codec::type, decltype(msg::name::value)>, \
                  "codec of " #name " reads another type");
LUMAVANE_IPC_DATA_VARIANTS(LUMAVANE_X)
#undef LUMAVANE_X

using Out = std::optional<Data>;

std::string unit_expecting(std::size_t index) {
    return fmt::format("unit variant Data::{}", data_variant_name(index));
}

bool unreadable(Reader& r, std::size_t index) {
    return r.value(fmt::format("no reader for the payload of `{}`", data_variant_name(index)));
}

std::string struct_expecting(std::size_t index) {
    return fmt::format("struct variant Data::{}", data_variant_name(index));
}

template <std::size_t I, class M, class C>
bool content_json(Reader& r, Out& out) {
    if constexpr (std::is_same_v<C, by_name::unit>) {
        int c = r.peek_ws();
        if (c == 'n') {
            if (!r.read_literal("null")) return false;
        } else if (c == -1) {
            return r.eof_value();
        } else {
            return read::invalid_type(r, unit_expecting(I));
        }
        out.emplace(M{});
        return true;
    } else if constexpr (is_unreadable<C>) {
        if constexpr (is_struct_variant<C>) {
            int c = r.peek_ws();
            if (c == -1) return r.eof_value();
            if (c != '{') return read::invalid_type(r, struct_expecting(I));
        }
        return unreadable(r, I);
    } else {
        // read in place: a failed reading discards `out` as a whole
        auto* m = out.emplace(M{}).template get_if<M>();
        return C::json(r, m->value);
    }
}

template <std::size_t I, class M, class C>
bool content_buffered(Reader& r, BufferedValue& v, Out& out) {
    if constexpr (std::is_same_v<C, by_name::unit>) {
        if (v.kind != BufferedValue::Kind::Null) return read::invalid_type(r, v, unit_expecting(I));
        out.emplace(M{});
        return true;
    } else if constexpr (is_unreadable<C>) {
        if constexpr (is_struct_variant<C>)
            if (v.kind != BufferedValue::Kind::Map)
                return read::invalid_type(r, v, struct_expecting(I));
        return unreadable(r, I);
    } else {
        auto* m = out.emplace(M{}).template get_if<M>();
        return C::buffered(r, v, m->value);
    }
}

// The payload when "c" was left out: unit and optional variants only.
template <class M>
bool content_missing(Reader& r, Out& out, Left left) {
    if (left == Left::Required) return r.value("missing field `c`");
    out.emplace(M{});
    return true;
}

using ContentJson = bool (*)(Reader&, Out&);
using ContentBuffered = bool (*)(Reader&, BufferedValue&, Out&);
using ContentMissing = bool (*)(Reader&, Out&, Left);

constexpr ContentJson kContentJson[] = {
#define LUMAVANE_X(name, left, type, codec) \
    &content_json<static_cast<std::size_t>(DataKind::name), msg::name, by_name::codec>,
    LUMAVANE_IPC_DATA_VARIANTS(LUMAVANE_X)
#undef LUMAVANE_X
};
constexpr ContentBuffered kContentBuffered[] = {
#define LUMAVANE_X(name, left, type, codec) \
    &content_buffered<static_cast<std::size_t>(DataKind::name), msg::name, by_name::codec>,
    LUMAVANE_IPC_DATA_VARIANTS(LUMAVANE_X)
#undef LUMAVANE_X
};
constexpr ContentMissing kContentMissing[] = {
#define LUMAVANE_X(name, left, type, codec) &content_missing<msg::name>,
    LUMAVANE_IPC_DATA_VARIANTS(LUMAVANE_X)
#undef LUMAVANE_X
};

const std::string& expected_names() {
    static const std::string list = [] {
        std::string s = "one of ";
        for (std::size_t i = 0; i < kDataVariantCount; ++i) {
            if (i) s += ", ";
            s += fmt::format("`{}`", data_variant_name(i));
        }
        return s;
    }();
    return list;
}

// A variant name as a JSON string, the reader at its quote.
bool variant_from_string(Reader& r, int& index) {
    std::string scratch;
    std::string_view name;
    if (!r.read_string(scratch, name)) return false;
    index = data_variant_from_name(name);
    if (index < 0)
        return r.value(fmt::format("unknown variant `{}`, expected {}", name, expected_names()));
    return true;
}

// The tag of the array form: a string only.
bool deserialize_variant_tag(Reader& r, int& index) {
    int c = r.peek_ws();
    if (c == -1) return r.eof_value();
    if (c == '"') return variant_from_string(r, index);
    return read::invalid_type(r, "variant identifier");
}

// The value of "t" in the object form: a name, or a one-member object naming the variant.
bool read_tag_json(Reader& r, int& index) {
    if (!read::colon(r)) return false;
    int c = r.peek_ws();
    if (c == '"') return variant_from_string(r, index);
    if (c == -1) return r.eof_value();
    if (c != '{') return r.syntax("expected value");
    if (!r.enter() || !deserialize_variant_tag(r, index) || !read::colon(r)) return false;
    c = r.peek_ws();
    if (c == 'n') {
        if (!r.read_literal("null")) return false;
    } else if (c == -1) {
        return r.eof_value();
    } else {
        return read::invalid_type(r, "unit");
    }
    c = r.peek_ws();
    if (c == -1) return r.syntax("EOF while parsing an object");
    if (c != '}') return r.syntax("expected value");
    r.bump();
    r.leave();
    return true;
}

bool read_object_form(Reader& r, Out& out) {
    if (!r.enter()) return false;
    bool first = true;
    int tag = -1;
    bool content = false;
    bool held = false;
    BufferedValue payload;
    std::string scratch;
    for (;;) {
        std::string_view key;
        int k = read::next_key(r, first, scratch, key);
        if (k < 0) return false;
        if (k == 0) break;
        if (key == "t") {
            if (tag >= 0) return r.value("duplicate field `t`");
            if (!read_tag_json(r, tag)) return false;
            if (held && !kContentBuffered[tag](r, payload, out)) return false;
        } else if (key == "c") {
            if (content) return r.value("duplicate field `c`");
            content = true;
            if (tag >= 0) {
                if (!read::colon(r) || !kContentJson[tag](r, out)) return false;
            } else {
                if (!read::read_buffered_member(r, payload)) return false;
                held = true;
            }
        } else {
            if (!read::colon(r) || !r.skip_value()) return false;
        }
    }
    if (tag < 0) return r.value("missing field `t`");
    if (!content)
        return kContentMissing[tag](r, out, data_variant_left(static_cast<std::size_t>(tag)));
    return true;
}

bool read_array_form(Reader& r, Out& out) {
    if (!r.enter()) return false;
    int c = r.peek_ws();
    if (c == -1) return r.syntax("EOF while parsing a list");
    if (c == ']') {
        r.bump();
        r.leave();
        return r.value("invalid length 0, expected adjacently tagged enum Data");
    }
    int tag = -1;
    if (!deserialize_variant_tag(r, tag)) return false;
    c = r.peek_ws();
    if (c == ']') {
        r.bump();
        r.leave();
        return r.value("invalid length 1, expected adjacently tagged enum Data");
    }
    if (c == -1) return r.syntax("EOF while parsing a list");
    if (c != ',') return r.syntax("expected `,` or `]`");
    r.bump();
    c = r.peek_ws();
    if (c == ']') return r.syntax("trailing comma");
    if (c == -1) return r.eof_value();
    if (!kContentJson[tag](r, out)) return false;
    c = r.peek_ws();
    if (c == ']') {
        r.bump();
        r.leave();
        return true;
    }
    if (c == -1) return r.syntax("EOF while parsing a list");
    if (c == ',') {
        r.bump();
        if (r.peek_ws() == ']') return r.syntax("trailing comma");
    }
    return r.syntax("trailing characters");
}

}  // namespace

ReadResult read_data(std::string_view text) {
    Reader r(text);
    Out out;
    bool ok = false;
    int c = r.peek_ws();
    if (c == -1)
        ok = r.eof_value();
    else if (c == '{')
        ok = read_object_form(r, out);
    else if (c == '[')
        ok = read_array_form(r, out);
    else
        ok = read::invalid_type(r, "adjacently tagged enum Data");
    if (ok && r.peek_ws() != -1) ok = r.syntax("trailing characters");
    if (!ok) return r.finish_error();
    return std::move(*out);
}

}  // namespace lumavane::ipc
