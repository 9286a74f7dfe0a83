// A small STUN message codec (RFC 5389) for the public IPv6 probe: the Binding request it
// sends, and the Binding responses it reads (XOR-MAPPED-ADDRESS, SOFTWARE, ERROR-CODE, a
// FINGERPRINT checked when present). Other attributes are skipped; MESSAGE-INTEGRITY cannot be
// checked without credentials and is skipped too.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel_common/result.hpp"

namespace lumavane::common::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderBytes = 20;

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;

inline constexpr std::uint16_t kMappedAddressAttr = 0x0001;
inline constexpr std::uint16_t kErrorCodeAttr = 0x0009;
inline constexpr std::uint16_t kXorMappedAddressAttr = 0x0020;
inline constexpr std::uint16_t kSoftwareAttr = 0x8022;
inline constexpr std::uint16_t kFingerprintAttr = 0x8028;

// The longest SOFTWARE value, and ERROR-CODE reason phrase, RFC 5389 allows (fewer than 128
// characters): 763 bytes.
inline constexpr std::size_t kMaxTextBytes = 763;

using TransactionId = std::array<std::uint8_t, 12>;

struct MappedAddress {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    bool operator==(const MappedAddress&) const = default;
};

struct Message {
    std::uint16_t type = 0;  // the 14-bit message type
    TransactionId transaction_id{};
    std::optional<MappedAddress> xor_mapped_address;
    std::optional<std::string> software;
    // Class × 100 + number, and the reason phrase.
    std::optional<std::pair<int, std::string>> error_code;
    bool operator==(const Message&) const = default;
};

// The header and the attributes the message holds, in the order XOR-MAPPED-ADDRESS,
// ERROR-CODE, SOFTWARE, then a FINGERPRINT when asked for. Padding is zero bytes.
std::vector<std::uint8_t> encode(const Message& message, bool with_fingerprint = false);

// One whole datagram. Fails on anything that is not a well-formed STUN message: a short or
// overlong header, the two top bits set, a length that is not the datagram's, another magic
// cookie, an attribute running past the end, a malformed known attribute, or a FINGERPRINT that
// is not the last attribute or does not match. Of repeated attributes the first counts.
zel_common::Result<Message> decode(std::span<const std::uint8_t> datagram);

// CRC-32 of ISO 3309 / ITU-T V.42, as FINGERPRINT takes it (before its XOR).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// "1.2.3.4:5" or "[::1]:5".
std::string socket_address_text(const MappedAddress& address);

}  // namespace lumavane::common::stun
