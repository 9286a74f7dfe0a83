// The local settings record, its file and the local options.
#include "zel_common/config/local_settings.hpp"

#include <limits>

#include "zel_common/config/config_file.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/rendezvous_server.hpp"

namespace zel_common::config {
namespace {

// All or nothing: a wrong count, a non-integer or a value outside 32 bits gives four zeros. The
// range is checked before the cast because a parsed integer may be wider than the target, and
// 3000000000 would otherwise be narrowed to a different number.
std::array<std::int32_t, 4> read_size(const TomlValue& doc) {
    const TomlValue* v = doc.find("size");
    if (!v || !v->is(TomlValue::Kind::Array) || v->items.size() != 4) return {};
    std::array<std::int32_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const TomlValue& item = v->items[i];
        if (!item.is(TomlValue::Kind::Integer) ||
            item.integer < std::numeric_limits<std::int32_t>::min() ||
            item.integer > std::numeric_limits<std::int32_t>::max())
            return {};
        out[i] = static_cast<std::int32_t>(item.integer);
    }
    return out;
}

// One item that is not a string discards the whole list, not just that item.
std::vector<std::string> read_fav(const TomlValue& doc) {
    const TomlValue* v = doc.find("fav");
    if (!v || !v->is(TomlValue::Kind::Array)) return {};
    std::vector<std::string> out;
    for (const auto& item : v->items) {
        if (!item.is(TomlValue::Kind::String)) return {};
        out.push_back(item.string);
    }
    return out;
}

}  // namespace

// Reports no error of its own: each field that cannot be used falls back to empty or zeros, so a
// defect in one does not cost the user the others.
Result<LocalSettings> read_local_settings_record(const TomlValue& doc) {
    LocalSettings out{};
    out.remote_id = doc.get_string("remote_id").value_or("");
    out.kb_layout_type = doc.get_string("kb_layout_type").value_or("");
    out.size = read_size(doc);
    out.fav = read_fav(doc);
    out.options = doc.get_string_table("options").value_or(OptionMap{});
    out.ui_flutter = doc.get_string_table("ui_flutter").value_or(OptionMap{});
    return out;
}

// Both tables come last, since in TOML a plain key after a table header would be read as part of
// that table.
std::optional<std::string> write_local_settings_record(const LocalSettings& r) {
    TomlWriter w;
    w.string("remote_id", r.remote_id);
    w.string("kb_layout_type", r.kb_layout_type);
    w.integer_array("size", {r.size.begin(), r.size.end()});
    w.string_array("fav", r.fav);
    w.table("options");
    for (const auto& [k, v] : r.options) w.string(k, v);
    w.table("ui_flutter");
    for (const auto& [k, v] : r.ui_flutter) w.string(k, v);
    if (!w.ok()) return std::nullopt;
    return w.text();
}

LocalSettings LocalSettings::load() {
    return load_config_file<LocalSettings>("_local", &read_local_settings_record);
}

void LocalSettings::store(const LocalSettings& record) {
    (void)store_config_file("_local", [&] { return write_local_settings_record(record); });
}

// An option without a result reads as an empty string, so callers cannot tell an unset option from
// an empty one.
std::string LocalSettings::option(std::string_view key) {
    return LOCAL_SETTINGS_STORE.read([&](const LocalSettings& s) {
        return lookup_option(OVERRIDE_LOCAL_OPTIONS, s.options, DEFAULT_LOCAL_OPTIONS, key)
            .value_or("");
    });
}

// Stores, replaces or removes one option and writes the file only if the callback gets past its
// early returns. An empty value means removal. Whether the option may be stored is settled before
// the callback, while key and value have not yet been moved from.
void LocalSettings::put_option(std::string key, std::string value) {
    bool allowed = option_may_be_stored(OVERRIDE_LOCAL_OPTIONS, key, DEFAULT_LOCAL_OPTIONS, value);
    LOCAL_SETTINGS_STORE.write([&](LocalSettings& s) {
        auto it = s.options.find(key);
        // Must be tested before the general case, which would store the word "default" itself. The
        // entry is kept with an empty value rather than erased, so the stored options still hold a
        // "lang" key.
        if (allowed && key == "lang" && value == "default") {
            s.options.insert_or_assign(std::move(key), std::string());
        } else if (allowed && !value.empty()) {
            if (it != s.options.end() && it->second == value) return;
            s.options.insert_or_assign(std::move(key), std::move(value));
        } else {
            // Reached for an empty value and also for one that may not be stored, so a refused
            // value removes an earlier entry instead of leaving it in force. If there is no entry,
            // nothing is written.
            if (it == s.options.end()) return;
            s.options.erase(it);
        }
        LocalSettings::store(s);
    });
}

// Adds fallbacks on top of LocalSettings::option without storing them, so the saved options keep
// what was set.
std::string get_local_option_with_default(std::string_view key) {
    std::string value = LocalSettings::option(key);
    // Both short codes map to the one full form, so callers need to handle only "pt-br".
    if (key == "lang" && (value == "pt" || value == "br")) return "pt-br";
    // Applies only while the option is empty and the rendezvous server is not a public one. An
    // empty "enable-udp-punch" then reads as "N", while a value that was set is returned
    // unchanged. The server is looked up last, only for these three keys.
    if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") &&
        value.empty() && !is_public_server_host(Config::rendezvous_server()))
        return "N";
    return value;
}

}  // namespace zel_common::config
