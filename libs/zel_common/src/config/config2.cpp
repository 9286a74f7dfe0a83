/*
 * Keeps the second configuration record in CONFIG2_STORE and in the file with suffix "2". In
 * memory the socks password and the unlock PIN are plain text; init_config2 decrypts them after
 * loading and Config2::store encrypts a copy before writing. Setters compare first, then change
 * the record and write the file inside the store's write callback, so an unchanged value costs no
 * disk write.
 */
#include "zel_common/config/config2.hpp"

#include "zel_common/config/config_file.hpp"
#include "zel_common/config/trusted_devices.hpp"
#include "zel_common/password_security.hpp"

namespace zel_common::config {
namespace {

namespace ps = password_security;

std::string string_or_empty(const TomlValue& v) {
    return v.is(TomlValue::Kind::String) ? v.string : std::string();
}

}  // namespace

// Fields that yield no value fall back to empty or zero. Only a malformed socks entry makes the
// whole record fail.
Result<Config2> read_config2_record(const TomlValue& doc) {
    Config2 out{};
    out.rendezvous_server = doc.get_string("rendezvous_server").value_or("");
    out.nat_type = doc.get_int32("nat_type").value_or(0);
    out.serial = doc.get_int32("serial").value_or(0);
    out.unlock_pin = doc.get_string("unlock_pin").value_or("");
    out.trusted_devices = doc.get_string("trusted_devices").value_or("");
    if (const TomlValue* socks = doc.find("socks")) {
        Socks5Server s;
        if (socks->is(TomlValue::Kind::Table)) {
            s.proxy = socks->get_string("proxy").value_or("");
            s.username = socks->get_string("username").value_or("");
            s.password = socks->get_string("password").value_or("");
        } else if (socks->is(TomlValue::Kind::Array) && socks->items.size() <= 3) {
            // The array form is positional: proxy, username, password. A shorter array leaves the
            // rest empty, so ["host:1080"] sets just the proxy, and an item that is not a string
            // becomes empty.
            std::string* fields[] = {&s.proxy, &s.username, &s.password};
            for (std::size_t i = 0; i < socks->items.size(); ++i)
                *fields[i] = string_or_empty(socks->items[i]);
        } else {
            return make_error("invalid type for socks");
        }
        out.socks = std::move(s);
    }
    out.options = doc.get_string_table("options").value_or(OptionMap{});
    return out;
}

// In TOML a key belongs to the last table header above it, so the top-level values must be written
// before socks and options.
std::optional<std::string> write_config2_record(const Config2& r) {
    TomlWriter w;
    w.string("rendezvous_server", r.rendezvous_server);
    w.integer("nat_type", r.nat_type);
    w.integer("serial", r.serial);
    w.string("unlock_pin", r.unlock_pin);
    w.string("trusted_devices", r.trusted_devices);
    if (r.socks) {
        w.table("socks");
        w.string("proxy", r.socks->proxy);
        w.string("username", r.socks->username);
        w.string("password", r.socks->password);
    }
    w.table("options");
    for (const auto& [k, v] : r.options) w.string(k, v);
    if (!w.ok()) return std::nullopt;
    return w.text();
}

Config2 Config2::load() {
    return load_config_file<Config2>("2", &read_config2_record);
}

// Expects plain-text secrets in the record and leaves the caller's object unchanged. The file is
// loaded again to get the earlier encrypted texts, which encrypt_or_keep reuses for secrets that
// did not change. A failed write is logged by store_config_file and not reported to the caller.
void Config2::store(const Config2& record) {
    Config2 copy = record;
    Config2 earlier = Config2::load();
    if (copy.socks)
        copy.socks->password =
            encrypt_or_keep(copy.socks->password, earlier.socks ? earlier.socks->password : "");
    copy.unlock_pin = encrypt_or_keep(copy.unlock_pin, earlier.unlock_pin);
    (void)store_config_file("2", [&] { return write_config2_record(copy); });
}

// The file is rewritten only if decrypting the password or the PIN asks for it through
// should_store; the returned record holds both as plain text either way.
Config2 init_config2() {
    Config2 record = Config2::load();
    bool store = false;
    if (record.socks) {
        auto opened = ps::decrypt_stored_text(record.socks->password);
        record.socks->password = std::move(opened.text);
        store |= opened.should_store;
    }
    auto pin = ps::decrypt_stored_text(record.unlock_pin);
    record.unlock_pin = std::move(pin.text);
    store |= pin.should_store;
    if (store) Config2::store(record);
    return record;
}

Config2 Config2::get() {
    return CONFIG2_STORE.copy();
}

bool Config2::put(Config2 record) {
    return CONFIG2_STORE.write([&](Config2& stored) {
        if (stored == record) return false;
        // Must be compared before the move below, which overwrites the old device list.
        const bool new_devices = stored.trusted_devices != record.trusted_devices;
        stored = std::move(record);
        if (new_devices) invalidate_trusted_devices_cache();
        Config2::store(stored);
        return true;
    });
}

std::int32_t Config::nat_type() {
    return CONFIG2_STORE.read([](const Config2& c) { return c.nat_type; });
}

void Config::put_nat_type(std::int32_t value) {
    CONFIG2_STORE.write([&](Config2& c) {
        if (c.nat_type == value) return;
        c.nat_type = value;
        Config2::store(c);
    });
}

std::int32_t Config::serial() {
    // Values below 3 read as 3, so a stored 0 gives 3 and a stored 7 gives 7. put_serial compares
    // with the raw stored value, not with this floor.
    return CONFIG2_STORE.read([](const Config2& c) { return c.serial > 3 ? c.serial : 3; });
}

void Config::put_serial(std::int32_t value) {
    CONFIG2_STORE.write([&](Config2& c) {
        if (c.serial == value) return;
        c.serial = value;
        Config2::store(c);
    });
}

}  // namespace zel_common::config
