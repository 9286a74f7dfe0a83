/*
 * Turns a Base64 JSON file into option values in the process-wide option maps. Control runs from
 * locating the file, through reading and trimming it, to decoding, parsing and applying it; the
 * whole text is parsed before the first option is written, so a malformed file changes nothing.
 * The application name and the two settings objects are taken out of the parsed members first, and
 * the strings that remain become custom client options. Failures are logged or passed over, and no
 * error reaches the caller.
 */
#include "common/custom_client.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <vector>

#include "common/custom_keys.hpp"
#include "os/fd.hpp"
#include "os/process.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/json/reader.hpp"
#include "zel_common/log.hpp"
#include "zel_common/utf8.hpp"

namespace lumavane::common {
namespace {

constexpr const char* kTarget = "liblumavane::common";

namespace cfg = zel_common::config;
using OptionStore = cfg::ProcessStore<cfg::OptionMap>;

// A member value as far as the file's rules look at it: a string, an object of members (each a
// string or something else), or any other value.
struct Value {
    enum class Kind { String, Object, Other } kind = Kind::Other;
    std::string text;
    // A member whose value is not a string is kept as nullopt, and applying skips it. As a later
    // duplicate replaces an earlier one, {"a":"x","a":1} sets nothing for "a".
    std::map<std::string, std::optional<std::string>> members;
};

bool read_string_value(zel_common::json::Reader& r, std::string& out) {
    std::string scratch;
    std::string_view view;
    if (!r.read_string(scratch, view)) return false;
    // Copied out because the view may point into `scratch`, which ends with this call.
    out.assign(view);
    return true;
}

std::optional<std::map<std::string, Value>> parse_object(std::string_view text) {
    // Checked before reading, since the decoded bytes can hold anything even when the Base64 text
    // was well formed.
    if (!zel_common::is_valid_utf8(text)) return std::nullopt;
    zel_common::json::Reader r(text);
    std::map<std::string, Value> top;
    if (r.peek_ws() != '{') return std::nullopt;
    bool ok = zel_common::json::read_object(r, [&](std::string_view key) {
        Value v;
        int c = r.peek_ws();
        if (c == '"') {
            v.kind = Value::Kind::String;
            if (!read_string_value(r, v.text)) return false;
        } else if (c == '{') {
            v.kind = Value::Kind::Object;
            if (!zel_common::json::read_object(r, [&](std::string_view name) {
                    if (r.peek_ws() == '"') {
                        std::string s;
                        if (!read_string_value(r, s)) return false;
                        v.members[std::string(name)] = std::move(s);
                        return true;
                    }
                    // The value must still be consumed, or the reader would not stand at the next
                    // member.
                    v.members[std::string(name)] = std::nullopt;
                    return r.skip_value();
                }))
                return false;
        } else {
            if (!r.skip_value()) return false;
        }
        top[std::string(key)] = std::move(v);
        return true;
    });
    // Only whitespace may follow the closing brace; an object with more text after it is refused
    // as a whole.
    if (!ok || r.peek_ws() != -1) return std::nullopt;
    return top;
}

std::optional<std::string> decode_base64(std::string_view text) {
    // Four characters carry three bytes, and the extra 3 covers the rounding: 8 characters get 9
    // bytes of room for at most 6 decoded. No characters are set to be ignored and no end pointer
    // is passed, so a line break inside the text, or anything after the Base64, fails the decode.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                            text.size(), nullptr, &len, nullptr,
                            sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// An application name that would move paths outside their directories is not taken.
bool usable_app_name(const std::string& name) {
    // Only the exact names "." and ".." are refused, so "..x" passes. A NUL can arrive through a
    // JSON escape and would cut a path short where it is used as a C string.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

using LookUp = std::map<std::string, std::string, std::less<>>;

// Maps the dashed form of each key to the spelling it is stored under: "view_only" is entered as
// "view-only" -> "view_only". If two keys share a dashed form, emplace keeps the first.
LookUp make_lookup(std::span<const std::string_view> keys) {
    LookUp table;
    for (std::string_view key : keys) {
        std::string form(key);
        for (char& c : form)
            if (c == '_') c = '-';
        table.emplace(std::move(form), std::string(key));
    }
    return table;
}

struct LookUps {
    LookUp display, local, general, builtin;
};

// Writes one settings object into the option maps. `forced` chooses between override and default
// maps for three of the groups; the built-in group has a single map, so both settings objects
// write to it and the later call wins.
void apply_custom_settings_map(const Value& value, const LookUps& tables, bool forced) {
    OptionStore& display = forced ? cfg::OVERRIDE_DISPLAY_OPTIONS : cfg::DEFAULT_DISPLAY_OPTIONS;
    OptionStore& local = forced ? cfg::OVERRIDE_LOCAL_OPTIONS : cfg::DEFAULT_LOCAL_OPTIONS;
    OptionStore& general = forced ? cfg::OVERRIDE_OPTIONS : cfg::DEFAULT_OPTIONS;
    OptionStore& builtin = cfg::BUILTIN_OPTIONS;
    // The four maps are held together so a reader never sees half a settings object.
    display.write([&](cfg::OptionMap& d) {
        local.write([&](cfg::OptionMap& l) {
            general.write([&](cfg::OptionMap& g) {
                builtin.write([&](cfg::OptionMap& b) {
                    if (value.kind != Value::Kind::Object) return;
                    cfg::OptionMap* maps[] = {&d, &l, &g, &b};
                    const LookUp* looks[] = {&tables.display, &tables.local, &tables.general,
                                             &tables.builtin};
                    for (const auto& [name, text] : value.members) {
                        if (!text) continue;
                        bool found = false;
                        // The first table that knows the name takes the value, and the later ones
                        // are not asked. The name is looked up as written, so "view-only" is found
                        // but "view_only" is not and goes on to the fallback below.
                        for (int i = 0; i < 4 && !found; ++i) {
                            if (auto it = looks[i]->find(name); it != looks[i]->end()) {
                                (*maps[i])[it->second] = *text;
                                found = true;
                            }
                        }
                        if (found) continue;
                        // A name no table knows is stored in all four maps, with dashes and with
                        // underscores, so a reader finds it under either: "a_b-c" is written as
                        // "a_b_c" and "a-b-c".
                        std::string dash = name;
                        for (char& c : dash)
                            if (c == '_') c = '-';
                        std::string under = dash;
                        for (char& c : under)
                            if (c == '-') c = '_';
                        for (cfg::OptionMap* m : maps) {
                            (*m)[under] = *text;
                            (*m)[dash] = *text;
                        }
                    }
                });
            });
        });
    });
}

// The code points Unicode counts as white space. The byte order mark U+FEFF is not among them, so
// a file that starts with one keeps it and fails to decode.
bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
           cp == 0x205f || cp == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8 and its length.
std::uint32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and nothing here checks the bytes that follow, so `i` must
    // be at a lead byte of valid text. For C2 A0 the length is 2 and the result (0x02 << 6) | 0x20
    // = 0xA0.
    len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return cp;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t len = 0;
    while (!s.empty() && is_unicode_space(code_point_at(s, 0, len))) s.remove_prefix(len);
    while (!s.empty()) {
        // Steps back over continuation bytes to the lead byte of the last character. For a final
        // U+3000, E3 80 80, it moves back two bytes and all three are removed together.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
        if (!is_unicode_space(code_point_at(s, start, len))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

}  // namespace

std::string custom_client_config_path(const std::string& exe_path) {
    auto parent = cfg::parent_path(exe_path);
    if (!parent) return {};
    return cfg::join_path(cfg::join_path(*parent, "../Resources"), "custom_.txt");
}

void apply_custom_client_config(std::string_view text) {
    auto bytes = decode_base64(text);
    if (!bytes) {
        ZLOG_ERROR(kTarget, "Failed to decode custom client config");
        return;
    }
    auto members = parse_object(*bytes);
    if (!members) {
        ZLOG_ERROR(kTarget, "Failed to parse custom client config");
        return;
    }
    if (auto it = members->find("app-name"); it != members->end()) {
        if (it->second.kind == Value::Kind::String && usable_app_name(it->second.text))
            cfg::set_app_name(it->second.text);
        // Erased even when the name was not usable, so that it does not end up among the custom
        // client options below.
        members->erase(it);
    }
    // The tables are filled by position and all four calls return the same type, so a swapped pair
    // would compile and send values to the wrong maps.
    const LookUps tables{make_lookup(display_setting_keys()), make_lookup(local_setting_keys()),
                         make_lookup(general_setting_keys()), make_lookup(builtin_setting_keys())};
    if (auto it = members->find("default-settings"); it != members->end()) {
        apply_custom_settings_map(it->second, tables, false);
        members->erase(it);
    }
    // Must come after the defaults: both write the same built-in map, and the override has to be
    // the value that stays.
    if (auto it = members->find("override-settings"); it != members->end()) {
        apply_custom_settings_map(it->second, tables, true);
        members->erase(it);
    }
    for (auto& [name, value] : *members) {
        if (value.kind == Value::Kind::String)
            cfg::insert_option(cfg::CUSTOM_CLIENT_OPTIONS, name, std::move(value.text));
    }
}

void read_custom_client_config_at(const std::string& path) {
    struct stat st {};
    // A missing file is passed over without a log line. Something that exists but cannot be read,
    // such as a directory, is logged below.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
    std::string text;
    bool ok = false;
    if (os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        // Only a read that reached the end counts; the part gathered before a read error is not
        // applied.
        ok = n == 0;
    }
    // The UTF-8 check has to precede trim_unicode, which decodes characters without checking them.
    if (!ok || !zel_common::is_valid_utf8(text)) {
        ZLOG_ERROR(kTarget, "Failed to read custom client config");
        return;
    }
    apply_custom_client_config(trim_unicode(text));
}

void read_custom_client_config() {
    auto exe = os::current_executable_path();
    if (!exe) return;
    read_custom_client_config_at(custom_client_config_path(*exe));
}

}  // namespace lumavane::common
