// Stored-secret encryption: secrets in the configuration files are sealed with a secret box
// (XSalsa20-Poly1305) under a key formed from the machine identifier, and written as "00"
// followed by the Base64 of the sealed bytes. Sealed bytes are 0x01, a random 24-byte nonce
// and the box; an older layout (the box under an all-zero nonce) is still opened. When the
// machine key does not open a value, the device's public key is tried as a second key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel_common::password_security {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kStoredSecretLimit = 128;        // device ID, PIN, passwords
inline constexpr std::size_t kTrustedDevicesLimit = 1048576;  // the trusted-device list

struct DecryptedText {
    std::string text;
    bool decrypted = false;     // it was in stored form and opened
    bool should_store = false;  // it is a plain value that the caller should seal and store
    bool operator==(const DecryptedText&) const = default;
};

// The text to store for `text`: "" for "", the text itself when it already looks sealed (with
// the ERROR "Duplicate encryption!"), "" when it has more than `limit` characters, else sealed.
std::string encrypt_stored_text(std::string_view text, std::size_t limit);

// Opens a stored text; see DecryptedText. Opened bytes that are not UTF-8 are read lossily.
DecryptedText decrypt_stored_text(std::string_view text);

// At least 3 bytes, "00", and a remainder that decodes strictly to 16 bytes or more.
bool looks_sealed(std::string_view text);

enum class Direction { Seal, Open };
// Seals under the machine key, or opens under the machine key and then the public-key key.
std::optional<Bytes> secretbox_transform(std::span<const std::uint8_t> input, Direction direction);

// Base64, standard alphabet with padding; the decoder is strict (no ignored characters, no
// trailing bytes, zero trailing bits).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace zel_common::password_security
