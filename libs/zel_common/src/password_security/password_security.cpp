/*
 * Seals short texts for storage with libsodium's secretbox and opens them again, using a key made
 * from the machine identifier. encrypt_stored_text() and decrypt_stored_text() handle the text
 * form, "00" followed by base64, and secretbox_transform() handles the bytes inside it. Opening
 * tries the machine key first and then the configured public key. Text that cannot be opened comes
 * back unchanged, with flags telling the caller what was found.
 */
#include "zel_common/password_security.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "zel_common/config/config_store.hpp"
#include "zel_common/fatal.hpp"
#include "zel_common/log.hpp"
#include "zel_common/machine_uid.hpp"
#include "zel_common/utf8.hpp"

namespace zel_common::password_security {
namespace {

constexpr std::string_view kTarget = "zel_common::password_security";
// One format byte followed by the nonce, 1 + 24 = 25 bytes, ahead of the MAC and ciphertext.
constexpr std::size_t kHeader = 1 + crypto_secretbox_NONCEBYTES;

void ensure_sodium() {
    // A function-local static, so concurrent first calls initialise once. sodium_init() returns 1
    // when the library was already set up, hence the test for >= 0.
    static const bool ready = sodium_init() >= 0;
    if (!ready) fatal(kTarget, "libsodium failed to initialise");
}

// A 32-byte key from the first 32 bytes of `material`, zero-padded; wiped on destruction.
struct BoxKey {
    std::array<std::uint8_t, crypto_secretbox_KEYBYTES> bytes{};
    explicit BoxKey(std::span<const std::uint8_t> material) {
        std::copy_n(material.begin(), std::min(material.size(), bytes.size()), bytes.begin());
    }
    ~BoxKey() { sodium_memzero(bytes.data(), bytes.size()); }
    // No copies, so the destructor wipes the one place where the key bytes lie.
    BoxKey(const BoxKey&) = delete;
    BoxKey& operator=(const BoxKey&) = delete;
};

std::optional<Bytes> open_with(std::span<const std::uint8_t> in, const BoxKey& key) {
    Bytes out;
    // More than 40 bytes means at least header and MAC, 25 + 16 = 41, so the subtraction below
    // cannot wrap; 41 is also exactly what sealing an empty input yields.
    if (in.size() > 40 && in[0] == 0x01) {
        auto box = in.subspan(kHeader);
        out.resize(box.size() - crypto_secretbox_MACBYTES);
        if (crypto_secretbox_open_easy(out.data(), box.data(), box.size(), in.data() + 1,
                                       key.bytes.data()) == 0)
            return out;
    }
    // Input without a header can begin with 0x01 by chance, so a failed first attempt falls
    // through to here, where all of it is taken as MAC and ciphertext under a zero nonce.
    if (in.size() < crypto_secretbox_MACBYTES) return std::nullopt;
    static const std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> zero_nonce{};
    out.assign(in.size() - crypto_secretbox_MACBYTES, 0);
    if (crypto_secretbox_open_easy(out.data(), in.data(), in.size(), zero_nonce.data(),
                                   key.bytes.data()) == 0)
        return out;
    return std::nullopt;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    // The length macro counts the terminating NUL: 3 bytes need 4 characters and give 5.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    ensure_sodium();
    // Whole groups of four characters give three bytes each; the extra 3 covers a remainder that
    // the division drops.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    // With no ignore list and no end pointer, libsodium rejects the text if any character is left
    // over, so only a fully valid text decodes.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// Tests the shape only, without any key: the "00" mark, valid base64 after it, and room for a MAC.
bool looks_sealed(std::string_view text) {
    if (text.size() < 3 || !text.starts_with("00")) return false;
    auto decoded = base64_decode(text.substr(2));
    return decoded && decoded->size() >= crypto_secretbox_MACBYTES;
}

// Sealing uses the machine key alone and a fresh random nonce, so the same input gives different
// output each time. Opening returns nullopt when no key fits.
std::optional<Bytes> secretbox_transform(std::span<const std::uint8_t> input, Direction direction) {
    ensure_sodium();
    Bytes id = platform_machine_id();
    BoxKey machine_key(id);
    if (direction == Direction::Seal) {
        Bytes out(kHeader + crypto_secretbox_MACBYTES + input.size());
        out[0] = 0x01;
        randombytes_buf(out.data() + 1, crypto_secretbox_NONCEBYTES);
        if (crypto_secretbox_easy(out.data() + kHeader, input.data(), input.size(), out.data() + 1,
                                  machine_key.bytes.data()) != 0)
            return std::nullopt;
        return out;
    }
    if (auto plain = open_with(input, machine_key)) return plain;
    auto pair = config::find_key_pair();
    if (!pair) return std::nullopt;
    // With the identifier unreadable the public key already was the first key.
    if (pair->public_key == id) return std::nullopt;
    BoxKey public_key(pair->public_key);
    // Only the public half is needed, so the secret key that came with the pair is wiped at once.
    sodium_memzero(pair->secret_key.data(), pair->secret_key.size());
    return open_with(input, public_key);
}

std::string encrypt_stored_text(std::string_view text, std::size_t limit) {
    if (text.empty()) return {};
    // Must come before the limit check: the sealed form is longer than its text and could exceed a
    // limit meant for plain text.
    if (looks_sealed(text)) {
        ZLOG_ERROR(kTarget, "Duplicate encryption!");
        return std::string(text);
    }
    // Counted in characters, not bytes, and a text over the limit yields an empty string rather
    // than a shortened one.
    if (utf8_char_count(text) > limit) return {};
    auto sealed = secretbox_transform(as_bytes(text), Direction::Seal);
    if (!sealed) return std::string(text);
    return "00" + base64_encode(*sealed);
}

DecryptedText decrypt_stored_text(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() >= 3 && text.starts_with("00")) {
        if (auto decoded = base64_decode(text.substr(2))) {
            if (auto plain = secretbox_transform(*decoded, Direction::Open)) {
                std::string_view bytes(reinterpret_cast<const char*>(plain->data()), plain->size());
                // utf8_lossy() makes its own copy, so the buffer behind the view can be wiped
                // right after. Bytes that are not valid UTF-8 come back as replacement characters.
                DecryptedText out{utf8_lossy(bytes), true, false};
                sodium_memzero(plain->data(), plain->size());
                return out;
            }
        }
    }
    // The last flag is true for text without the sealed shape and false for text that has it but
    // could not be opened.
    return {std::string(text), false, !looks_sealed(text)};
}

}  // namespace zel_common::password_security
