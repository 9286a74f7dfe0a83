// The permanent password, its salt and the unlock PIN on the configuration records.
#include "zel_common/config/password.hpp"

#include <sodium.h>

#include "zel_common/config/config2.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/permanent_password.hpp"
#include "zel_common/log.hpp"
#include "zel_common/password_security.hpp"

namespace zel_common::config {
namespace {

namespace ps = password_security;
constexpr std::string_view kTarget = "zel_common::config";

// The 32 bytes of a hashed preset: "00" + Base64 of exactly 32 bytes.
std::optional<ps::Bytes> preset_hash(std::string_view password) {
    // The prefix test comes first so that substr(2) is reached only with two characters present.
    if (password.size() < 2 || !password.starts_with("00")) return std::nullopt;
    auto hash = ps::base64_decode(password.substr(2));
    if (!hash || hash->size() != 32) return std::nullopt;
    return hash;
}

// A preset without a salt may be plain text and is compared directly. Otherwise the preset must be
// a well-formed hash, and the candidate is hashed with the preset's own salt, not the one in the
// Config record.
bool matches_preset(std::string_view password) {
    auto [preset, salt] = preset_permanent_password();
    if (password.empty() || preset.empty()) return false;
    if (salt.empty() && password == preset) return true;
    auto wanted = preset_hash(preset);
    if (!wanted) return false;
    PasswordHash mine = hash_permanent_password(password, salt);
    // sodium_memcmp takes the same time wherever the first difference lies. Both sides are 32
    // bytes, as preset_hash has checked the length.
    bool same = sodium_memcmp(mine.data(), wanted->data(), mine.size()) == 0;
    sodium_memzero(mine.data(), mine.size());
    return same;
}

// A password that a salt change would orphan: a hash storage, anything in the current form's
// "01" prefix even when it does not open here, or a sealed-looking text that does not open.
bool counts_as_hashed(const std::string& password) {
    if (password.empty()) return false;
    if (decode_encrypted_hash_storage(password)) return true;
    if (password.starts_with("01")) return true;
    auto opened = ps::decrypt_stored_text(password);
    return !opened.decrypted && !opened.should_store;
}

// "01" + Base64 of the sealed "00" + Base64(sha256(password ++ salt)); none when sealing fails.
std::optional<std::string> hash_storage_for(std::string_view password, std::string_view salt) {
    PasswordHash hash = hash_permanent_password(password, salt);
    std::string inner = "00" + ps::base64_encode(hash);
    sodium_memzero(hash.data(), hash.size());
    auto sealed = ps::secretbox_transform(
        {reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()}, ps::Direction::Seal);
    sodium_memzero(inner.data(), inner.size());
    if (!sealed) return std::nullopt;
    return "01" + ps::base64_encode(*sealed);
}

}  // namespace

// Password and salt are read under one lock, so they belong together. A missing entry reads as "".
std::pair<std::string, std::string> preset_permanent_password() {
    return CUSTOM_CLIENT_OPTIONS.read([](const OptionMap& m) {
        auto entry = [&](std::string_view key) {
            auto it = m.find(key);
            return it == m.end() ? std::string() : it->second;
        };
        return std::pair{entry("password"), entry("salt")};
    });
}

bool has_preset_permanent_password() {
    auto [password, salt] = preset_permanent_password();
    if (password.empty()) return false;
    // With a salt, the preset counts only as a well-formed hash, since matches_preset could not
    // match anything else. Without one, any non-empty text counts.
    return salt.empty() || preset_hash(password).has_value();
}

std::pair<std::string, std::string> Config::permanent_password_storage_and_salt() {
    return CONFIG_STORE.read([](const Config& c) { return std::pair{c.password, c.salt}; });
}

// A stored password takes precedence over the preset even when it is unusable: the answer is then
// false, with no fallback.
bool Config::has_permanent_password() {
    auto [storage, salt] = permanent_password_storage_and_salt();
    if (!storage.empty()) return is_permanent_password_storage_usable(storage, salt);
    return has_preset_permanent_password();
}

bool Config::is_permanent_password_preset() {
    return permanent_password_storage_and_salt().first.empty() && has_preset_permanent_password();
}

// Creates the salt on first use. The read lock is released before put_salt enters the same store
// for writing.
std::string Config::get_salt() {
    std::string salt = CONFIG_STORE.read([](const Config& c) { return c.salt; });
    if (!salt.empty()) return salt;
    salt = random_string(kSaltLength, kSaltAlphabet);
    Config::put_salt(salt);
    return salt;
}

void Config::put_salt(std::string salt) {
    CONFIG_STORE.write([&](Config& c) {
        if (salt == c.salt) return;
        // A hash is bound to the salt it was made with, so replacing a non-empty salt would leave
        // the password impossible to match. When the record has no salt, there is none to lose,
        // and the new one is accepted with a warning.
        if (counts_as_hashed(c.password)) {
            if (!c.salt.empty()) {
                ZLOG_ERROR(kTarget, "Refusing to set salt because permanent password is hashed");
                return;
            }
            ZLOG_WARN(kTarget, "Salt is empty but permanent password is hashed and salt is empty");
        }
        c.salt = std::move(salt);
        Config::store(c);
    });
}

bool Config::put_permanent_password(std::string password) {
    // The destructor clears the caller's password on each return path, early ones included. It
    // holds a reference, so the parameter itself is wiped, not a copy.
    struct Wipe {
        std::string& s;
        ~Wipe() { sodium_memzero(s.data(), s.size()); }
    } wipe{password};
    if (is_disable_change_permanent_password()) return false;
    // The preset is already in force while nothing is stored, so choosing it again succeeds
    // without writing a record.
    if (matches_preset(password) &&
        CONFIG_STORE.read([](const Config& c) { return c.password.empty(); }))
        return true;
    return CONFIG_STORE.write([&](Config& c) {
        std::string storage;
        // An empty password skips the hashing and leaves storage empty, which clears the stored
        // password and lets a preset apply again.
        if (!password.empty()) {
            // Drawn here rather than through get_salt, which would enter CONFIG_STORE again from
            // inside this write. Salt and hash are then saved by the same store call.
            if (c.salt.empty()) c.salt = random_string(kSaltLength, kSaltAlphabet);
            auto made = hash_storage_for(password, c.salt);
            if (!made) {
                ZLOG_ERROR(kTarget,
                           "Failed to compute permanent password storage; refusing update");
                return false;
            }
            storage = std::move(*made);
        }
        if (storage == c.password) return true;
        c.password = std::move(storage);
        Config::store(c);
        // A changed or cleared password also empties the trusted device list; the unchanged case
        // has returned above and keeps it.
        Config::put_trusted_devices({});
        return true;
    });
}

std::string Config::unlock_pin() {
    // While the PIN is disabled, a stored one is hidden but not erased, so it shows again once the
    // built-in option is lifted.
    if (is_disable_unlock_pin()) return {};
    return CONFIG2_STORE.read([](const Config2& c) { return c.unlock_pin; });
}

void Config::put_unlock_pin(std::string pin) {
    if (is_disable_unlock_pin()) return;
    CONFIG2_STORE.write([&](Config2& c) {
        // An unchanged PIN causes no save. An empty PIN is stored like another value and so
        // removes the current one.
        if (c.unlock_pin == pin) return;
        c.unlock_pin = std::move(pin);
        Config2::store(c);
    });
}

}  // namespace zel_common::config
