// The main record's file form and the preparation of a record for writing.
#include <fmt/format.h>

#include "zel_common/config/config_file.hpp"
#include "zel_common/config/permanent_password.hpp"
#include "zel_common/log.hpp"
#include "zel_common/password_security.hpp"

namespace zel_common::config {
namespace {

namespace ps = password_security;
constexpr std::string_view kTarget = "zel_common::config";

// One item that is not an integer from 0 to 255 rejects the whole array, so a key is never built
// from part of its bytes.
std::optional<Bytes> byte_array(const TomlValue& v) {
    if (!v.is(TomlValue::Kind::Array)) return std::nullopt;
    Bytes out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        if (!item.is(TomlValue::Kind::Integer) || item.integer < 0 || item.integer > 255)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(item.integer));
    }
    return out;
}

// Expects exactly two byte arrays, the secret key first. Any defect gives an empty pair instead of
// a load error; is_usable_key_pair then refuses it and Config::get_key_pair makes a new one.
// Lengths are not checked here.
KeyPair read_key_pair(const TomlValue& doc) {
    const TomlValue* v = doc.find("key_pair");
    if (!v || !v->is(TomlValue::Kind::Array) || v->items.size() != 2) return {};
    auto secret = byte_array(v->items[0]);
    auto pub = byte_array(v->items[1]);
    if (!secret || !pub) return {};
    return {std::move(*secret), std::move(*pub)};
}

// A single value that is not a boolean discards the whole table, so its names count as
// unconfirmed.
std::map<std::string, bool, std::less<>> read_keys_confirmed(const TomlValue& doc) {
    const TomlValue* v = doc.find("keys_confirmed");
    if (!v || !v->is(TomlValue::Kind::Table)) return {};
    std::map<std::string, bool, std::less<>> out;
    for (const auto& [k, item] : v->table) {
        if (!item.is(TomlValue::Kind::Boolean)) return {};
        out.emplace(k, item.boolean);
    }
    return out;
}

}  // namespace

// Reads both id and enc_id, although write_config_record writes only enc_id. A plain id found in a
// file is taken up by init_config, which stores it again in encrypted form.
Result<Config> read_config_record(const TomlValue& doc) {
    Config out{};
    out.id = doc.get_string("id").value_or("");
    out.enc_id = doc.get_string("enc_id").value_or("");
    out.password = doc.get_string("password").value_or("");
    out.salt = doc.get_string("salt").value_or("");
    out.key_pair = read_key_pair(doc);
    out.key_confirmed = doc.get_bool("key_confirmed").value_or(false);
    out.keys_confirmed = read_keys_confirmed(doc);
    return out;
}

// The plain id is left out on purpose of the file form: enc_id carries it. The keys_confirmed
// table comes last, because plain keys written after its header would become part of it.
std::optional<std::string> write_config_record(const Config& record) {
    TomlWriter w;
    w.string("enc_id", record.enc_id);
    w.string("password", record.password);
    w.string("salt", record.salt);
    // The order, secret then public, must match read_key_pair.
    w.byte_arrays("key_pair", {&record.key_pair.secret_key, &record.key_pair.public_key});
    w.boolean("key_confirmed", record.key_confirmed);
    w.table("keys_confirmed");
    for (const auto& [name, flag] : record.keys_confirmed) w.boolean(name, flag);
    if (!w.ok()) return std::nullopt;
    return w.text();
}

// Meant for the trace log, so the password and the secret key appear as "***" when set and as
// nothing when empty. A reader can tell whether they exist but not what they are.
std::string describe_config(const Config& r) {
    std::string keys;
    for (const auto& [name, flag] : r.keys_confirmed) {
        if (!keys.empty()) keys += ", ";
        keys += fmt::format("\"{}\": {}", name, flag);
    }
    return fmt::format(
        "Config {{ id: \"{}\", enc_id: \"{}\", password: \"{}\", salt: \"{}\", key_pair: (\"{}\", "
        "[{}]), "
        "key_confirmed: {}, keys_confirmed: {{{}}} }}",
        r.id, r.enc_id, r.password.empty() ? "" : "***", r.salt,
        r.key_pair.secret_key.empty() ? "" : "***", fmt::join(r.key_pair.public_key, ", "),
        r.key_confirmed, keys);
}

// Returns the earlier text unchanged if it decrypts to the same plain value, so saving an
// unrelated field does not alter the stored secret. An earlier text that is empty or cannot be
// decrypted does not qualify, and the plain value is encrypted anew.
std::string encrypt_or_keep(std::string_view plain, std::string_view earlier) {
    auto opened = ps::decrypt_stored_text(earlier);
    if (opened.decrypted && opened.text == plain) return std::string(earlier);
    return ps::encrypt_stored_text(plain, ps::kStoredSecretLimit);
}

Config Config::load() {
    Config record = load_config_file<Config>("", &read_config_record);
    ZLOG_TRACE(kTarget, "{}", describe_config(record));
    return record;
}

// Prepares a copy for the file; the caller's record keeps its plain id and its password. A
// password already in the encrypted hash form is written as it stands, and other non-empty ones go
// through encrypt_or_keep against the file's current password.
void Config::store(const Config& record) {
    Config copy = record;
    if (auto check = validate_permanent_password_storage(copy); !check) {
        ZLOG_ERROR(kTarget, "Clearing invalid permanent password storage before storing config: {}",
                   check.error().full());
        // Password and salt are cleared together, so the file does not keep one half of an invalid
        // pair. The rest of the record is still stored.
        copy.password.clear();
        copy.salt.clear();
    } else if (!copy.password.empty() && !decode_encrypted_hash_storage(copy.password)) {
        copy.password = encrypt_or_keep(copy.password, Config::load().password);
    }
    // The existing enc_id is kept only if it decrypts to the current id; after an id change, or
    // when it is empty or unreadable, it is built again.
    auto id = ps::decrypt_stored_text(copy.enc_id);
    if (!(id.decrypted && id.text == copy.id))
        copy.enc_id = ps::encrypt_stored_text(copy.id, ps::kStoredSecretLimit);
    // From here on enc_id alone carries the id in the copy.
    copy.id.clear();
    (void)store_config_file("", [&] { return write_config_record(copy); });
}

}  // namespace zel_common::config
