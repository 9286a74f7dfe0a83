/*
 * Makes, opens and checks the stored form of the permanent password. The current form is "01" and
 * the Base64 of a sealed text, which itself is "00" and the Base64 of a SHA-256 over password and
 * salt. Other stored texts are an older sealed form starting with "00", or plain text.
 * decrypt_hash_storage_text does the opening, and the decoder, the validation and the usability
 * test build on its opened flag.
 */
#include <sodium.h>

#include "zel_common/config/permanent_password.hpp"
#include "zel_common/log.hpp"
#include "zel_common/password_security.hpp"
#include "zel_common/utf8.hpp"

namespace zel_common::config {
namespace {

namespace ps = password_security;
constexpr std::string_view kTarget = "zel_common::config::permanent_password";
constexpr std::string_view kInvalid = "Invalid permanent password encrypted hash storage";

// The same "00" prefix also marks the older sealed form, so this test makes sense only for text
// taken out of an opened "01" storage.
bool inner_is_hash(std::string_view inner) {
    if (inner.size() < 2 || !inner.starts_with("00")) return false;
    auto hash = ps::base64_decode(inner.substr(2));
    return hash && hash->size() == 32;
}

}  // namespace

// Password first, then salt: the order is part of the stored format, and swapping the two would
// make existing hashes stop matching.
PasswordHash hash_permanent_password(std::string_view password, std::string_view salt) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()),
                              password.size());
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(salt.data()),
                              salt.size());
    PasswordHash out{};
    crypto_hash_sha256_final(&st, out.data());
    return out;
}

HashStorageText decrypt_hash_storage_text(std::string_view storage) {
    // Three characters are the least that leave something to decode after the prefix. If decoding
    // or opening fails, control falls through and the input comes back unchanged with opened
    // false, so a plain password that starts with "01" survives.
    if (storage.size() >= 3 && storage.starts_with("01")) {
        if (auto sealed = ps::base64_decode(storage.substr(2))) {
            if (auto inner = ps::secretbox_transform(*sealed, ps::Direction::Open)) {
                std::string_view bytes(reinterpret_cast<const char*>(inner->data()), inner->size());
                return {utf8_lossy(bytes), true, false};
            }
        }
    }
    return {std::string(storage), false, true};
}

std::optional<PasswordHash> decode_encrypted_hash_storage(std::string_view storage) {
    if (storage.size() < 2 || !storage.starts_with("01")) return std::nullopt;
    auto inner = decrypt_hash_storage_text(storage);
    if (!inner.opened || !inner_is_hash(inner.text)) return std::nullopt;
    // inner_is_hash has already decoded this text and found 32 bytes, so the dereference is valid
    // and the copy fills the array exactly.
    auto hash = ps::base64_decode(std::string_view(inner.text).substr(2));
    PasswordHash out{};
    std::copy(hash->begin(), hash->end(), out.begin());
    return out;
}

// May change the record: an older sealed text that opens is replaced in memory by its plain text.
// Nothing is saved here.
Status validate_permanent_password_storage(Config& record) {
    if (record.password.empty()) return {};
    if (record.password.starts_with("00")) {
        auto opened = ps::decrypt_stored_text(record.password);
        if (opened.decrypted) {
            record.password = std::move(opened.text);
            return {};
        }
        // Not sealed after all, just a text that begins with "00", so it is accepted as it stands.
        if (opened.should_store) return {};
        return make_error(std::string(kInvalid));
    }
    auto inner = decrypt_hash_storage_text(record.password);
    if (!inner.opened) return {};
    // Without its salt the hash cannot be matched against a typed password, so the record is
    // rejected rather than loaded.
    if (record.salt.empty())
        return make_error("Permanent password hash storage requires a non-empty salt");
    if (inner_is_hash(inner.text)) return {};
    return make_error(std::string(kInvalid));
}

bool is_permanent_password_storage_usable(std::string_view storage, std::string_view salt) {
    if (storage.empty()) return false;
    // A decoded hash settles the question: only the salt it was made with can still be missing.
    if (decode_encrypted_hash_storage(storage)) return !salt.empty();
    if (storage.starts_with("01") && decrypt_hash_storage_text(storage).opened) {
        ZLOG_ERROR(kTarget,
                   "Permanent password storage looks current but cannot be decoded as a hash");
        return false;
    }
    auto opened = ps::decrypt_stored_text(storage);
    // Reached by plain text, the older form, and "01" texts that do not open. Only a "00" text
    // that looks sealed and fails to open is turned down.
    if (opened.decrypted || opened.should_store || !storage.starts_with("00")) return true;
    ZLOG_ERROR(kTarget, "Permanent password storage looks encrypted but cannot be decrypted");
    return false;
}

}  // namespace zel_common::config
