// The sealing state of one stream after a key exchange: every frame travels as a secret box
// (XSalsa20-Poly1305) whose nonce is the frame's sequence number in its direction. Key-exchange
// version 0 uses one key both ways; version 1 derives one key per direction from the shared
// key and the exchange's transcript with keyed BLAKE2b.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zel_common/bytes_codec.hpp"
#include "zel_common/io_error.hpp"
#include "zel_common/result.hpp"

namespace zel_common {

// 32 bytes of key material, overwritten with zeros when replaced, moved from or dropped.
class SecretKey {
  public:
    static constexpr std::size_t kSize = 32;

    SecretKey() = default;
    explicit SecretKey(std::span<const std::uint8_t, kSize> bytes);
    SecretKey(const SecretKey& other) = default;
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(const SecretKey& other);
    SecretKey& operator=(SecretKey&& other) noexcept;
    ~SecretKey() { wipe(); }

    void wipe();
    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data(); }
    std::span<const std::uint8_t, kSize> view() const { return bytes_; }
    bool is_zero() const;

  private:
    std::array<std::uint8_t, kSize> bytes_{};
};

// The transcript of a key exchange, fed into the version-1 key schedule.
struct KeyExchangeParams {
    Bytes first_public_key;   // the side that generated the shared key
    Bytes second_public_key;  // the other side
    std::uint32_t announced_version = 0;
    std::uint32_t version = 0;  // selects how a key is installed: 0, 1, anything else fails
};

// The fixed domain label that opens the key-schedule transcript; both ends use the same.
inline constexpr std::array<std::uint8_t, 8> kKeyScheduleLabel = {'z', 'e', 'l', 'c',
                                                                  'h', 'a', 'n', '1'};

class ChannelCipher {
  public:
    static constexpr std::size_t kTagSize = 16;

    // No receive key: `send_key` opens incoming frames too.
    explicit ChannelCipher(SecretKey send_key, std::optional<SecretKey> receive_key = std::nullopt)
        : send_key_(std::move(send_key)), receive_key_(std::move(receive_key)) {}
    ChannelCipher(const ChannelCipher&) = delete;
    ChannelCipher& operator=(const ChannelCipher&) = delete;
    ChannelCipher(ChannelCipher&&) noexcept = default;
    ChannelCipher& operator=(ChannelCipher&&) noexcept = default;

    // The payload sealed under the next send sequence: tag, then ciphertext.
    Bytes encrypt_frame(std::span<const std::uint8_t> payload);

    // Opens `frame` in place under the next receive sequence. A frame of 0 or 1 byte passes
    // unchanged and uses no sequence number. On failure ("decryption error") the frame keeps its
    // sealed bytes and the sequence number stays used up.
    IoStatus decrypt_frame(Bytes& frame);

    std::uint64_t send_sequence() const { return send_sequence_; }
    std::uint64_t receive_sequence() const { return receive_sequence_; }
    bool has_receive_key() const { return receive_key_.has_value(); }
    const SecretKey& send_key() const { return send_key_; }
    const std::optional<SecretKey>& receive_key() const { return receive_key_; }

    // The installation rule of TCP and WebSocket streams, by `params.version`. `shared_key` is
    // wiped whatever happens; on failure `slot` keeps what it held.
    static Status install_key(std::optional<ChannelCipher>& slot, SecretKey& shared_key, bool role,
                              const KeyExchangeParams& params);

  private:
    SecretKey send_key_;
    std::optional<SecretKey> receive_key_;
    std::uint64_t send_sequence_ = 0;
    std::uint64_t receive_sequence_ = 0;
};

// The 24-byte nonce of a frame: the sequence little-endian, then 16 zero bytes.
std::array<std::uint8_t, 24> frame_nonce(std::uint64_t sequence);

// Keyed BLAKE2b over the transcript with the given direction (1: from the side that generated
// the shared key, 2: towards it).
Result<SecretKey> derive_direction_key(const SecretKey& shared_key, std::uint8_t direction,
                                       const KeyExchangeParams& params);

// Both direction keys, arranged for `role` (true on the side that generated the shared key).
// Wipes `shared_key`.
Result<ChannelCipher> derive_channel_keys(SecretKey& shared_key, bool role,
                                          const KeyExchangeParams& params);

}  // namespace zel_common
