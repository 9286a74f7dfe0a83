// The JSON writer of every `Data` variant: one pass straight into the output text.
#include <tuple>

#include "ipc/catalogue.hpp"
#include "zel_common/json/writer.hpp"

namespace lumavane::ipc {

namespace {

namespace json = zel_common::json;
using json::Members;

constexpr std::string_view kUnitKeyNames[] = {
#define LUMAVANE_X(name) #name,
    LUMAVANE_IPC_UNIT_KEYS(LUMAVANE_X)
#undef LUMAVANE_X
};
constexpr std::string_view kPointerButtons[] = {"Left",       "Middle",     "Right",
                                                "Back",       "Forward",    "ScrollUp",
                                                "ScrollDown", "ScrollLeft", "ScrollRight"};
constexpr std::string_view kPrivacyStates[] = {"OffSucceeded", "OffByPeer", "OffUnknown"};
constexpr std::string_view kFsNames[] = {
    "ReadEmptyDirs", "ReadDir",    "RemoveDir", "RemoveFile", "CreateDir",          "NewWrite",
    "CancelWrite",   "WriteBlock", "WriteDone", "WriteError", "WriteOffset",        "CheckDigest",
    "SendConfirm",   "Rename",     "ReadFile",  "CancelRead", "SendConfirmForRead", "ReadAllFiles"};
constexpr std::string_view kKeyboardNames[] = {"Sequence", "KeyDown", "KeyUp", "KeyClick",
                                               "GetKeyState"};
constexpr std::string_view kMouseNames[] = {"MoveTo", "MoveRelative", "Down",    "Up",
                                            "Click",  "ScrollX",      "ScrollY", "Refresh"};
constexpr std::string_view kPortableNames[] = {
    "Ping",    "Pong", "AuthToken",    "AuthResult", "ConnCount",      "Mouse",
    "Pointer", "Key",  "RequestStart", "WillClose",  "CmShowElevation"};

class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void put(bool v) { json::write_bool(out_, v); }
    void put(std::int32_t v) { json::write_i64(out_, v); }
    void put(std::int64_t v) { json::write_i64(out_, v); }
    void put(std::uint16_t v) { json::write_u64(out_, v); }
    void put(std::uint32_t v) { json::write_u64(out_, v); }
    void put(std::uint64_t v) { json::write_u64(out_, v); }
    void put(const std::string& v) { json::write_json_string(out_, v); }
    void put(const Bytes& v) { json::write_byte_vec(out_, v); }
    void put(const SharedBytes& v) { json::write_byte_array(out_, v.data(), v.size()); }
    void put(const StringMap& v) { json::write_string_map(out_, v); }

    template <class T>
    void put(const std::optional<T>& v) {
        if (v)
            put(*v);
        else
            json::write_null(out_);
    }
    template <class T>
    void put(const std::vector<T>& v) {
        out_.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out_.push_back(',');
            put(v[i]);
        }
        out_.push_back(']');
    }
    template <class A, class B>
    void put(const std::pair<A, B>& v) {
        out_.push_back('[');
        put(v.first);
        out_.push_back(',');
        put(v.second);
        out_.push_back(']');
    }
    template <class... T>
    void put(const std::tuple<T...>& v) {
        out_.push_back('[');
        bool first = true;
        std::apply(
            [&](const auto&... e) {
                ((first ? void(first = false) : out_.push_back(','), put(e)), ...);
            },
            v);
        out_.push_back(']');
    }

    void put(const KeyPair& v) {
        out_.push_back('[');
        put(v.secret_key);
        out_.push_back(',');
        put(v.public_key);
        out_.push_back(']');
    }
    void put(const Socks5Server& v) {
        Members m;
        out_.push_back('{');
        json::write_string_field(out_, m, "proxy", v.proxy);
        json::write_string_field(out_, m, "username", v.username);
        json::write_string_field(out_, m, "password", v.password);
        out_.push_back('}');
    }
    void put(const Config& v) {
        Members m;
        out_.push_back('{');
        if (!v.id.empty()) json::write_string_field(out_, m, "id", v.id);
        json::write_string_field(out_, m, "enc_id", v.enc_id);
        json::write_string_field(out_, m, "password", v.password);
        json::write_string_field(out_, m, "salt", v.salt);
        json::write_key(out_, m, "key_pair");
        put(v.key_pair);
        json::write_bool_field(out_, m, "key_confirmed", v.key_confirmed);
        json::write_key(out_, m, "keys_confirmed");
        json::write_map(out_, v.keys_confirmed,
                        [](std::string& o, bool b) { json::write_bool(o, b); });
        out_.push_back('}');
    }
    void put(const Config2& v) {
        Members m;
        out_.push_back('{');
        json::write_string_field(out_, m, "rendezvous_server", v.rendezvous_server);
        json::write_i32_field(out_, m, "nat_type", v.nat_type);
        json::write_i32_field(out_, m, "serial", v.serial);
        json::write_string_field(out_, m, "unlock_pin", v.unlock_pin);
        json::write_string_field(out_, m, "trusted_devices", v.trusted_devices);
        json::write_key(out_, m, "socks");
        put(v.socks);
        json::write_key(out_, m, "options");
        put(v.options);
        out_.push_back('}');
    }

    void put(const Login& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_bool_field(out_, m, "is_file_transfer", v.is_file_transfer);
        json::write_bool_field(out_, m, "is_view_camera", v.is_view_camera);
        json::write_bool_field(out_, m, "is_terminal", v.is_terminal);
        json::write_string_field(out_, m, "peer_id", v.peer_id);
        json::write_string_field(out_, m, "name", v.name);
        json::write_string_field(out_, m, "avatar", v.avatar);
        json::write_bool_field(out_, m, "authorized", v.authorized);
        json::write_string_field(out_, m, "port_forward", v.port_forward);
        json::write_bool_field(out_, m, "keyboard", v.keyboard);
        json::write_bool_field(out_, m, "clipboard", v.clipboard);
        json::write_bool_field(out_, m, "audio", v.audio);
        json::write_bool_field(out_, m, "file", v.file);
        json::write_bool_field(out_, m, "file_transfer_enabled", v.file_transfer_enabled);
        json::write_bool_field(out_, m, "restart", v.restart);
        json::write_bool_field(out_, m, "recording", v.recording);
        json::write_bool_field(out_, m, "block_input", v.block_input);
        json::write_bool_field(out_, m, "privacy_mode", v.privacy_mode);
        json::write_bool_field(out_, m, "from_switch", v.from_switch);
        out_.push_back('}');
    }
    void put(const ChatMessage& v) {
        Members m;
        out_.push_back('{');
        json::write_string_field(out_, m, "text", v.text);
        out_.push_back('}');
    }
    void put(const SwitchPermission& v) {
        Members m;
        out_.push_back('{');
        json::write_string_field(out_, m, "name", v.name);
        json::write_bool_field(out_, m, "enabled", v.enabled);
        out_.push_back('}');
    }
    void result_field(Members& m, const BytesResult& r) {
        json::write_key(out_, m, "result");
        if (auto* ok = std::get_if<Bytes>(&r.value)) {
            out_ += "{\"Ok\":";
            put(*ok);
        } else {
            out_ += "{\"Err\":";
            put(std::get<std::string>(r.value));
        }
        out_.push_back('}');
    }
    void put(const ReadJobInitResult& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        json::write_bool_field(out_, m, "include_hidden", v.include_hidden);
        json::write_i32_field(out_, m, "conn_id", v.conn_id);
        result_field(m, v.result);
        out_.push_back('}');
    }
    void put(const FileBlockFromCM& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        json::write_bool_field(out_, m, "compressed", v.compressed);
        json::write_i32_field(out_, m, "conn_id", v.conn_id);
        out_.push_back('}');
    }
    void put(const FileReadDone& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        json::write_i32_field(out_, m, "conn_id", v.conn_id);
        out_.push_back('}');
    }
    void put(const FileReadError& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        json::write_string_field(out_, m, "err", v.err);
        json::write_i32_field(out_, m, "conn_id", v.conn_id);
        out_.push_back('}');
    }
    void put(const FileDigestFromCM& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        json::write_u64_field(out_, m, "last_modified", v.last_modified);
        json::write_u64_field(out_, m, "file_size", v.file_size);
        json::write_bool_field(out_, m, "is_resume", v.is_resume);
        json::write_i32_field(out_, m, "conn_id", v.conn_id);
        out_.push_back('}');
    }
    void put(const AllFilesResult& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "conn_id", v.conn_id);
        json::write_string_field(out_, m, "path", v.path);
        result_field(m, v.result);
        out_.push_back('}');
    }

    // {"t":name, then the caller writes ,"c":... and closes
    void open_tagged(std::string_view name) {
        out_ += "{\"t\":";
        json::write_json_string(out_, name);
    }
    void content() { out_ += ",\"c\":"; }

    void put(const FS& v) {
        open_tagged(kFsNames[v.index()]);
        content();
        std::visit([&](const auto& cmd) { fs_content(cmd); }, v);
        out_.push_back('}');
    }
    void fs_content(const fs::ReadEmptyDirs& v) { dir_listing(v.dir, v.include_hidden); }
    void fs_content(const fs::ReadDir& v) { dir_listing(v.dir, v.include_hidden); }
    void dir_listing(const std::string& dir, bool include_hidden) {
        Members m;
        out_.push_back('{');
        json::write_string_field(out_, m, "dir", dir);
        json::write_bool_field(out_, m, "include_hidden", include_hidden);
        out_.push_back('}');
    }
    void fs_content(const fs::RemoveDir& v) {
        Members m;
        out_.push_back('{');
        json::write_string_field(out_, m, "path", v.path);
        json::write_i32_field(out_, m, "id", v.id);
        json::write_bool_field(out_, m, "recursive", v.recursive);
        out_.push_back('}');
    }
    void fs_content(const fs::RemoveFile& v) {
        Members m;
        out_.push_back('{');
        json::write_string_field(out_, m, "path", v.path);
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        out_.push_back('}');
    }
    void fs_content(const fs::CreateDir& v) {
        Members m;
        out_.push_back('{');
        json::write_string_field(out_, m, "path", v.path);
        json::write_i32_field(out_, m, "id", v.id);
        out_.push_back('}');
    }
    void fs_content(const fs::NewWrite& v) {
        Members m;
        out_.push_back('{');
        json::write_string_field(out_, m, "path", v.path);
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        json::write_key(out_, m, "files");
        put(v.files);
        json::write_bool_field(out_, m, "overwrite_detection", v.overwrite_detection);
        json::write_u64_field(out_, m, "total_size", v.total_size);
        json::write_i32_field(out_, m, "conn_id", v.conn_id);
        out_.push_back('}');
    }
    void fs_content(const fs::CancelWrite& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        out_.push_back('}');
    }
    void fs_content(const fs::WriteBlock& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        json::write_key(out_, m, "data");
        put(v.data);
        json::write_bool_field(out_, m, "compressed", v.compressed);
        out_.push_back('}');
    }
    void fs_content(const fs::WriteDone& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        out_.push_back('}');
    }
    void fs_content(const fs::WriteError& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        json::write_string_field(out_, m, "err", v.err);
        out_.push_back('}');
    }
    void fs_content(const fs::WriteOffset& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        json::write_u32_field(out_, m, "offset_blk", v.offset_blk);
        out_.push_back('}');
    }
    void fs_content(const fs::CheckDigest& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        json::write_u64_field(out_, m, "file_size", v.file_size);
        json::write_u64_field(out_, m, "last_modified", v.last_modified);
        json::write_bool_field(out_, m, "is_upload", v.is_upload);
        json::write_bool_field(out_, m, "is_resume", v.is_resume);
        out_.push_back('}');
    }
    void fs_content(const fs::SendConfirm& v) { put(v.value); }
    void fs_content(const fs::Rename& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_string_field(out_, m, "path", v.path);
        json::write_string_field(out_, m, "new_name", v.new_name);
        out_.push_back('}');
    }
    void fs_content(const fs::ReadFile& v) {
        Members m;
        out_.push_back('{');
        json::write_string_field(out_, m, "path", v.path);
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        json::write_bool_field(out_, m, "include_hidden", v.include_hidden);
        json::write_i32_field(out_, m, "conn_id", v.conn_id);
        json::write_bool_field(out_, m, "overwrite_detection", v.overwrite_detection);
        out_.push_back('}');
    }
    void fs_content(const fs::CancelRead& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "conn_id", v.conn_id);
        out_.push_back('}');
    }
    void fs_content(const fs::SendConfirmForRead& v) {
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "id", v.id);
        json::write_i32_field(out_, m, "file_num", v.file_num);
        json::write_bool_field(out_, m, "skip", v.skip);
        json::write_u32_field(out_, m, "offset_blk", v.offset_blk);
        json::write_i32_field(out_, m, "conn_id", v.conn_id);
        out_.push_back('}');
    }
    void fs_content(const fs::ReadAllFiles& v) {
        Members m;
        out_.push_back('{');
        json::write_string_field(out_, m, "path", v.path);
        json::write_i32_field(out_, m, "id", v.id);
        json::write_bool_field(out_, m, "include_hidden", v.include_hidden);
        json::write_i32_field(out_, m, "conn_id", v.conn_id);
        out_.push_back('}');
    }

    void put(const InputKey& key) {
        if (auto* u = std::get_if<UnitKey>(&key)) {
            json::write_json_string(out_, kUnitKeyNames[static_cast<std::size_t>(*u)]);
        } else if (auto* l = std::get_if<KeyLayout>(&key)) {
            std::string ch;
            append_utf8(ch, l->ch);
            out_ += "{\"Layout\":";
            json::write_json_string(out_, ch);
            out_.push_back('}');
        } else {
            out_ += "{\"Raw\":";
            put(std::get<KeyRaw>(key).code);
            out_.push_back('}');
        }
    }
    static void append_utf8(std::string& s, char32_t cp) {
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        auto put8 = [&](std::uint32_t b) { s.push_back(static_cast<char>(b)); };
        if (cp < 0x80) {
            put8(cp);
        } else if (cp < 0x800) {
            put8(0xC0 | (cp >> 6));
            put8(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            put8(0xE0 | (cp >> 12));
            put8(0x80 | ((cp >> 6) & 0x3F));
            put8(0x80 | (cp & 0x3F));
        } else {
            put8(0xF0 | (cp >> 18));
            put8(0x80 | ((cp >> 12) & 0x3F));
            put8(0x80 | ((cp >> 6) & 0x3F));
            put8(0x80 | (cp & 0x3F));
        }
    }
    void put(const DataKeyboard& v) {
        open_tagged(kKeyboardNames[v.index()]);
        content();
        if (auto* s = std::get_if<keyboard::Sequence>(&v))
            put(s->text);
        else
            std::visit(
                [&](const auto& k) {
                    if constexpr (!std::is_same_v<std::decay_t<decltype(k)>, keyboard::Sequence>)
                        put(k.key);
                },
                v);
        out_.push_back('}');
    }
    void put(const DataKeyboardResponse& v) {
        open_tagged("GetKeyState");
        content();
        put(v.get_key_state);
        out_.push_back('}');
    }
    void put(PointerButton b) {
        json::write_json_string(out_, kPointerButtons[static_cast<int>(b)]);
    }
    void put(const DataMouse& v) {
        open_tagged(kMouseNames[v.index()]);
        std::visit([&](const auto& e) { mouse_content(e); }, v);
        out_.push_back('}');
    }
    void mouse_content(const mouse::MoveTo& e) {
        content();
        put(std::pair(e.x, e.y));
    }
    void mouse_content(const mouse::MoveRelative& e) {
        content();
        put(std::pair(e.x, e.y));
    }
    void mouse_content(const mouse::Down& e) {
        content();
        put(e.button);
    }
    void mouse_content(const mouse::Up& e) {
        content();
        put(e.button);
    }
    void mouse_content(const mouse::Click& e) {
        content();
        put(e.button);
    }
    void mouse_content(const mouse::ScrollX& e) {
        content();
        put(e.value);
    }
    void mouse_content(const mouse::ScrollY& e) {
        content();
        put(e.value);
    }
    void mouse_content(const mouse::Refresh&) {}
    void put(const DataControl& v) {
        const Resolution& r = std::get<Resolution>(v);
        open_tagged("Resolution");
        content();
        Members m;
        out_.push_back('{');
        json::write_i32_field(out_, m, "minx", r.minx);
        json::write_i32_field(out_, m, "maxx", r.maxx);
        json::write_i32_field(out_, m, "miny", r.miny);
        json::write_i32_field(out_, m, "maxy", r.maxy);
        out_.push_back('}');
        out_.push_back('}');
    }
    void put(const CustomEvent& v) {
        if (auto* c = std::get_if<Cursor>(&v)) {
            open_tagged("Cursor");
            content();
            Members m;
            out_.push_back('{');
            json::write_string_field(out_, m, "t", "Cursor");
            json::write_f32_field(out_, m, "x", c->x);
            json::write_f32_field(out_, m, "y", c->y);
            json::write_u32_field(out_, m, "argb", c->argb);
            json::write_i32_field(out_, m, "btns", c->btns);
            json::write_string_field(out_, m, "text", c->text);
            out_.push_back('}');
        } else {
            open_tagged(std::holds_alternative<event::Clear>(v) ? "Clear" : "Exit");
        }
        out_.push_back('}');
    }
    void put(const DataPortableService& v) {
        open_tagged(kPortableNames[v.index()]);
        std::visit([&](const auto& e) { portable_content(e); }, v);
        out_.push_back('}');
    }
    template <class E>
    void portable_content(const E& e) {
        if constexpr (requires { e.value; }) {
            content();
            put(e.value);
        }
    }
    void put(PrivacyModeState s) {
        open_tagged(kPrivacyStates[static_cast<int>(s)]);
        out_.push_back('}');
    }
    void put(const SwitchSidesUuid& v) {
        out_.push_back('[');
        put(v.first);
        out_.push_back(',');
        put(v.second);
        out_.push_back(',');
        json::write_json_string(out_,
                                v.action == SwitchSidesUuidAction::Check ? "Check" : "Consume");
        out_.push_back(',');
        put(v.flag);
        out_.push_back(']');
    }

    template <class M>
    void message(std::string_view name, const M& m) {
        open_tagged(name);
        if constexpr (!std::is_same_v<decltype(M::value), Unit>) {
            content();
            put(m.value);
        }
        out_.push_back('}');
    }

  private:
    std::string& out_;
};

}  // namespace

void write_data(std::string& out, const Data& data) {
    Writer w(out);
    std::visit([&](const auto& m) { w.message(data.name(), m); }, data.value());
}

std::string write_data(const Data& data) {
    std::string out;
    out.reserve(128);
    write_data(out, data);
    return out;
}

}  // namespace lumavane::ipc
