/*
 * Turns a Message into STUN bytes and back, with every multi-byte number in big-endian order.
 * encode appends the header and the attributes to one growing buffer and patches the length in
 * afterwards; decode checks the header first, then walks the attributes and stops at the first
 * malformed one it recognises. Both sides share the XOR mask built from the transaction ID and the
 * CRC behind the fingerprint, so a change to either must be made for both directions.
 */
#include "common/stun_codec.hpp"

#include <fmt/format.h>

namespace lumavane::common::stun {
namespace {

using zel_common::make_error;
using zel_common::Result;

// Mixed into the CRC by encode and again by decode before comparing, so the two must use the same
// value.
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

// Entry i is the CRC remainder of the single byte i, worked out bit by bit, lowest bit first.
// crc32 can then take a whole byte per step, and the table is built at compile time.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();

// The readers do no bounds check: the caller has to make sure that two bytes, or four for read32,
// exist from `at` on.
std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
    // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
    // more shifted by 24 would not fit.
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// The 16 bytes an address is XORed with: the cookie, then the transaction ID.
std::array<std::uint8_t, 16> xor_mask(const TransactionId& id) {
    // An IPv4 address uses just the first four bytes, the cookie; an IPv6 address uses all sixteen
    // and so depends on the transaction ID as well.
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::copy(id.begin(), id.end(), mask.begin() + 4);
    return mask;
}

void put_attribute(std::vector<std::uint8_t>& out, std::uint16_t type,
                   std::span<const std::uint8_t> value) {
    put16(out, type);
    // The length written is that of the bare value, while the zeros added after it only align the
    // next attribute. A 5-byte value is announced as 5 and takes 4 + 5 + 3 = 12 bytes. Aligning on
    // the whole buffer works because the header is itself a multiple of four.
    put16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0) out.push_back(0);
}

std::vector<std::uint8_t> xor_address_value(const MappedAddress& mapped, const TransactionId& id) {
    const auto mask = xor_mask(id);
    std::vector<std::uint8_t> value{0, static_cast<std::uint8_t>(mapped.address.is_v4() ? 1 : 2)};
    // The port is XORed with the upper half of the cookie, 0x2112: port 80 (0x0050) is written as
    // 0x2142. read_xor_address applies the same XOR to get it back.
    put16(value, static_cast<std::uint16_t>(mapped.port ^ (kMagicCookie >> 16)));
    if (mapped.address.is_v4()) {
        const auto bytes = mapped.address.to_v4().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) value.push_back(bytes[i] ^ mask[i]);
    } else {
        const auto bytes = mapped.address.to_v6().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) value.push_back(bytes[i] ^ mask[i]);
    }
    return value;
}

Result<MappedAddress> read_xor_address(std::span<const std::uint8_t> value,
                                       const TransactionId& id) {
    const auto mask = xor_mask(id);
    if (value.size() < 4) return make_error("malformed XOR-MAPPED-ADDRESS");
    const std::uint8_t family = value[1];
    const auto port = static_cast<std::uint16_t>(read16(value, 2) ^ (kMagicCookie >> 16));
    // Family and size have to agree: 4 leading bytes plus 4 of address, or plus 16 for family 2.
    // Any other pairing falls through to the error, which also keeps the loops inside the value.
    if (family == 1 && value.size() == 8) {
        boost::asio::ip::address_v4::bytes_type bytes;
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = value[4 + i] ^ mask[i];
        return MappedAddress{boost::asio::ip::address_v4(bytes), port};
    }
    if (family == 2 && value.size() == 20) {
        boost::asio::ip::address_v6::bytes_type bytes;
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = value[4 + i] ^ mask[i];
        return MappedAddress{boost::asio::ip::address_v6(bytes), port};
    }
    return make_error("malformed XOR-MAPPED-ADDRESS");
}

Result<std::pair<int, std::string>> read_error_code(std::span<const std::uint8_t> value) {
    // The lower bound is tested first, since size() - 4 would wrap around on a shorter value.
    if (value.size() < 4 || value.size() - 4 > kMaxTextBytes)
        return make_error("malformed ERROR-CODE");
    // The code travels as hundreds and remainder: class 4 and number 20 give 420. Only the low
    // three bits of the class byte count, and the accepted codes run from 300 to 699.
    const int code_class = value[2] & 0x07;
    const int number = value[3];
    if (code_class < 3 || code_class > 6 || number > 99) return make_error("malformed ERROR-CODE");
    return std::pair{code_class * 100 + number, std::string(value.begin() + 4, value.end())};
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    // Starting from all ones makes leading zero bytes affect the result; with the final inversion,
    // empty input gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> encode(const Message& message, bool with_fingerprint) {
    std::vector<std::uint8_t> out;
    // Clears the two top bits, which decode requires to be zero.
    put16(out, message.type & 0x3FFF);
    put16(out, 0);  // the length, filled in below
    put32(out, kMagicCookie);
    out.insert(out.end(), message.transaction_id.begin(), message.transaction_id.end());
    if (message.xor_mapped_address)
        put_attribute(out, kXorMappedAddressAttr,
                      xor_address_value(*message.xor_mapped_address, message.transaction_id));
    if (message.error_code) {
        const auto& [code, reason] = *message.error_code;
        std::vector<std::uint8_t> value{0, 0, static_cast<std::uint8_t>(code / 100),
                                        static_cast<std::uint8_t>(code % 100)};
        value.insert(value.end(), reason.begin(), reason.end());
        put_attribute(out, kErrorCodeAttr, value);
    }
    if (message.software) {
        const auto& text = *message.software;
        put_attribute(out, kSoftwareAttr,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    auto set_length = [&out](std::size_t total) {
        const auto length = static_cast<std::uint16_t>(total - kHeaderBytes);
        out[2] = static_cast<std::uint8_t>(length >> 8);
        out[3] = static_cast<std::uint8_t>(length);
    };
    // The fingerprint has to come last, as its CRC covers everything before it. It adds 8 bytes, 4
    // of attribute header and 4 of value: a bare 20-byte header gets length 8 before the CRC is
    // taken, and the final set_length writes 8 again.
    if (with_fingerprint) {
        // The CRC covers the header with the length that already counts the FINGERPRINT.
        set_length(out.size() + 8);
        const std::uint32_t crc = crc32(out) ^ kFingerprintXor;
        put16(out, kFingerprintAttr);
        put16(out, 4);
        put32(out, crc);
    }
    set_length(out.size());
    return out;
}

Result<Message> decode(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < kHeaderBytes) return make_error("STUN message too short");
    if ((datagram[0] & 0xC0) != 0) return make_error("not a STUN message");
    const std::size_t length = read16(datagram, 2);
    // The length excludes the header and must account for the datagram exactly, so a 28-byte
    // datagram has to say 8. Missing and trailing bytes are both refused.
    if (length % 4 != 0 || length + kHeaderBytes != datagram.size())
        return make_error(
            fmt::format("STUN message length {} does not match {} bytes", length, datagram.size()));
    if (read32(datagram, 4) != kMagicCookie) return make_error("wrong STUN magic cookie");

    Message message;
    message.type = read16(datagram, 0);
    // Copied before the attribute walk because read_xor_address needs the ID to unmask an IPv6
    // address.
    std::copy(datagram.begin() + 8, datagram.begin() + kHeaderBytes,
              message.transaction_id.begin());
    std::size_t at = kHeaderBytes;
    while (at < datagram.size()) {
        if (datagram.size() - at < 4) return make_error("truncated STUN attribute");
        const std::uint16_t type = read16(datagram, at);
        const std::size_t size = read16(datagram, at + 2);
        // Rounds up to the next multiple of four: 5 becomes 8 and 4 stays 4. The bounds check uses
        // the padded size, as `at` advances by it, but the value handed on has the bare size.
        const std::size_t padded = (size + 3) & ~std::size_t{3};
        if (datagram.size() - at - 4 < padded) return make_error("truncated STUN attribute");
        const auto value = datagram.subspan(at + 4, size);
        switch (type) {
            case kXorMappedAddressAttr:
                // The first occurrence wins; a repeated address is skipped without being parsed,
                // so a malformed repeat causes no error. ERROR-CODE behaves the same way, whereas
                // the SOFTWARE size limit applies to repeats too.
                if (!message.xor_mapped_address) {
                    auto mapped = read_xor_address(value, message.transaction_id);
                    if (!mapped) return std::move(mapped).error();
                    message.xor_mapped_address = *mapped;
                }
                break;
            case kSoftwareAttr:
                if (size > kMaxTextBytes) return make_error("malformed SOFTWARE");
                if (!message.software) message.software.emplace(value.begin(), value.end());
                break;
            case kErrorCodeAttr:
                if (!message.error_code) {
                    auto code = read_error_code(value);
                    if (!code) return std::move(code).error();
                    message.error_code = std::move(*code);
                }
                break;
            case kFingerprintAttr: {
                // Nothing may follow the fingerprint. The CRC runs over the bytes before this
                // attribute, whose header length already counts it, just as encode computed it. A
                // message without a fingerprint is accepted.
                if (size != 4 || at + 8 != datagram.size())
                    return make_error("malformed FINGERPRINT");
                if ((crc32(datagram.first(at)) ^ kFingerprintXor) != read32(value, 0))
                    return make_error("STUN FINGERPRINT does not match");
                break;
            }
            // Unknown attribute types are stepped over and leave no trace in the result.
            default:
                break;
        }
        at += 4 + padded;
    }
    return message;
}

std::string socket_address_text(const MappedAddress& address) {
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (address.address.is_v6())
        return fmt::format("[{}]:{}", address.address.to_string(), address.port);
    return fmt::format("{}:{}", address.address.to_string(), address.port);
}

}  // namespace lumavane::common::stun
