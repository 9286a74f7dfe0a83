/*
 * Encrypts and decrypts frames with libsodium's secretbox and prepares the keys for it.
 * install_key puts a new cipher in a stream's slot: version 0 uses the shared key itself, version
 * 1 derives one key per direction from the shared key and the key exchange values. The nonce is a
 * frame counter that is not sent along, so both ends must handle the same frames in the same
 * order.
 */
#include "zel_common/tcp/channel_cipher.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace zel_common {
namespace {

void put_le32(crypto_generichash_state& state, std::uint32_t v, int& rc) {
    // Written out low byte first, so that both ends hash the same input on any machine: 258
    // becomes 2, 1, 0, 0.
    std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    // Once rc is non-zero, later steps are skipped, so the caller can chain them and test rc at
    // the end.
    if (rc == 0) rc = crypto_generichash_update(&state, b, sizeof b);
}

void feed(crypto_generichash_state& state, const std::uint8_t* data, std::size_t n, int& rc) {
    if (rc == 0) rc = crypto_generichash_update(&state, data, n);
}

}  // namespace

SecretKey::SecretKey(std::span<const std::uint8_t, kSize> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// Moving copies the bytes and then clears the source, so the key does not stay behind in the
// object moved from.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
    other.wipe();
}

SecretKey& SecretKey::operator=(const SecretKey& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    // Without this test a self-move would wipe the key.
    if (this != &other) {
        bytes_ = other.bytes_;
        other.wipe();
    }
    return *this;
}

void SecretKey::wipe() {
    sodium_memzero(bytes_.data(), bytes_.size());
}

bool SecretKey::is_zero() const {
    return sodium_is_zero(bytes_.data(), bytes_.size()) == 1;
}

std::array<std::uint8_t, 24> frame_nonce(std::uint64_t sequence) {
    std::array<std::uint8_t, 24> nonce{};
    // The counter fills the first 8 bytes, low byte first, and the other 16 stay zero: 258 gives
    // 2, 1, then zeros.
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    return nonce;
}

Bytes ChannelCipher::encrypt_frame(std::span<const std::uint8_t> payload) {
    // Counted up before use, as in decrypt_frame, because a nonce must not repeat under one key.
    // The result is the payload plus a 16-byte tag: 10 bytes become 26.
    ++send_sequence_;
    auto nonce = frame_nonce(send_sequence_);
    Bytes sealed(payload.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(sealed.data(), payload.data(), payload.size(), nonce.data(),
                          send_key_.data());
    return sealed;
}

IoStatus ChannelCipher::decrypt_frame(Bytes& frame) {
    // A frame of 0 or 1 byte stays as it is and does not move the counter. For a longer one the
    // counter moves even if decryption then fails, and frame is replaced only on success.
    if (frame.size() < 2) return {};
    ++receive_sequence_;
    auto nonce = frame_nonce(receive_sequence_);
    // Without a separate receive key, one key serves both directions.
    const SecretKey& key = receive_key_ ? *receive_key_ : send_key_;
    if (frame.size() < crypto_secretbox_MACBYTES)
        return IoError{IoErrorKind::Other, "decryption error"};
    Bytes plain(frame.size() - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), frame.data(), frame.size(), nonce.data(),
                                   key.data()) != 0)
        return IoError{IoErrorKind::Other, "decryption error"};
    frame = std::move(plain);
    return {};
}

Result<SecretKey> derive_direction_key(const SecretKey& shared_key, std::uint8_t direction,
                                       const KeyExchangeParams& params) {
    // Checked first, since exactly 32 bytes of each key are read below.
    if (params.first_public_key.size() != 32 || params.second_public_key.size() != 32)
        return make_error("key exchange transcript has a public key of the wrong length");
    crypto_generichash_state state;
    int rc = crypto_generichash_init(&state, shared_key.data(), SecretKey::kSize, SecretKey::kSize);
    // The order and widths of these inputs must match on both ends, or they derive different keys.
    // The direction byte is what sets the two keys of one exchange apart.
    feed(state, kKeyScheduleLabel.data(), kKeyScheduleLabel.size(), rc);
    feed(state, &direction, 1, rc);
    put_le32(state, params.announced_version, rc);
    put_le32(state, params.version, rc);
    feed(state, params.first_public_key.data(), 32, rc);
    feed(state, params.second_public_key.data(), 32, rc);
    SecretKey out;
    if (rc == 0) rc = crypto_generichash_final(&state, out.data(), SecretKey::kSize);
    // The state depends on the shared key, so it is cleared whether or not the hashing succeeded.
    sodium_memzero(&state, sizeof state);
    if (rc != 0) return make_error("key derivation failed");
    return out;
}

// shared_key is taken by reference so that the caller's own object is wiped on every path.
// Opposite roles get k1 and k2 in opposite order, so one end's sending key is the other's
// receiving key.
Result<ChannelCipher> derive_channel_keys(SecretKey& shared_key, bool role,
                                          const KeyExchangeParams& params) {
    auto k1 = derive_direction_key(shared_key, 1, params);
    if (!k1) {
        shared_key.wipe();
        return k1.error();
    }
    auto k2 = derive_direction_key(shared_key, 2, params);
    shared_key.wipe();
    if (!k2) return k2.error();  // k1 is wiped as it goes out of scope
    if (role) return ChannelCipher(std::move(k1.value()), std::move(k2.value()));
    return ChannelCipher(std::move(k2.value()), std::move(k1.value()));
}

Status ChannelCipher::install_key(std::optional<ChannelCipher>& slot, SecretKey& shared_key,
                                  bool role, const KeyExchangeParams& params) {
    switch (params.version) {
        case 0:
            slot.reset();
            slot.emplace(std::move(shared_key));
            return {};
        case 1: {
            // Derived before the slot is reset, so a failure leaves the cipher already there in
            // place.
            auto cipher = derive_channel_keys(shared_key, role, params);
            if (!cipher) return cipher.error();
            slot.reset();
            slot.emplace(std::move(cipher.value()));
            return {};
        }
        default:
            shared_key.wipe();
            return make_error(fmt::format("unsupported key exchange version {}", params.version));
    }
}

}  // namespace zel_common
