// The STUN codec against the published test vectors of RFC 5769 (section 2), typed in from
// the RFC's text: the sample request, and the IPv4 and IPv6 sample responses.
#include "common/stun_codec.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace lumavane::common::stun {
namespace {

using boost::asio::ip::make_address;

std::vector<std::uint8_t> bytes(std::string_view hex) {
    return test::from_hex(hex).value();
}

// RFC 5769 2.1: SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME (padded with spaces),
// MESSAGE-INTEGRITY, FINGERPRINT.
const std::vector<std::uint8_t> kRequestVector = bytes(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff"
    "80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf");

// RFC 5769 2.2: SOFTWARE "test vector", XOR-MAPPED-ADDRESS 192.0.2.1:32853, MESSAGE-INTEGRITY,
// FINGERPRINT.
const std::vector<std::uint8_t> kIpv4ResponseVector = bytes(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");

// RFC 5769 2.3: the same with XOR-MAPPED-ADDRESS [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const std::vector<std::uint8_t> kIpv6ResponseVector = bytes(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "80280004 c8fb0b4c");

const TransactionId kVectorId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                              0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

TEST(StunCodecTest, ReadsTheRfc5769Vectors) {
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& datagram;
        std::uint16_t type;
        std::string software;
        std::optional<MappedAddress> mapped;
    };
    const Case cases[] = {
        {"request", kRequestVector, kBindingRequest, "STUN test client", std::nullopt},
        {"ipv4 response", kIpv4ResponseVector, kBindingSuccess, "test vector",
         MappedAddress{make_address("192.0.2.1"), 32853}},
        {"ipv6 response", kIpv6ResponseVector, kBindingSuccess, "test vector",
         MappedAddress{make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853}},
    };
    for (const auto& c : cases) {
        auto message = decode(c.datagram);
        ASSERT_TRUE(message) << c.name << ": " << message.error().message();
        EXPECT_EQ(message->type, c.type) << c.name;
        EXPECT_EQ(message->transaction_id, kVectorId) << c.name;
        EXPECT_EQ(message->software, c.software) << c.name;
        EXPECT_EQ(message->xor_mapped_address, c.mapped) << c.name;
        // The FINGERPRINT is checked: any bit flipped before it, or in it, fails the message.
        for (std::size_t at : {std::size_t{25}, c.datagram.size() - 1}) {
            auto flipped = c.datagram;
            flipped[at] ^= 0x01;
            EXPECT_FALSE(decode(flipped)) << c.name << " byte " << at;
        }
    }
}

TEST(StunCodecTest, WritesTheVectorsBytes) {
    // Our request with the vector's ID and SOFTWARE is the vector up to the end of SOFTWARE,
    // with the length of what we send.
    Message request{kBindingRequest, kVectorId, std::nullopt, "STUN test client", std::nullopt};
    auto written = encode(request);
    auto expected = std::vector(kRequestVector.begin(), kRequestVector.begin() + 40);
    expected[3] = 0x14;
    EXPECT_EQ(test::to_hex(written), test::to_hex(expected));

    // The XOR-MAPPED-ADDRESS attributes of both responses, byte for byte.
    for (const auto* vector : {&kIpv4ResponseVector, &kIpv6ResponseVector}) {
        auto mapped = decode(*vector)->xor_mapped_address;
        Message response{kBindingSuccess, kVectorId, mapped, std::nullopt, std::nullopt};
        auto out = encode(response);
        const std::size_t attribute = vector == &kIpv4ResponseVector ? 12 : 24;
        EXPECT_EQ(test::to_hex(std::span(out).subspan(20)),
                  test::to_hex(std::span(*vector).subspan(36, attribute)));
    }

    // A written FINGERPRINT is the one the reader checks; the CRC is the standard one.
    Message full{kBindingSuccess, kVectorId, MappedAddress{make_address("::1"), 3478},
                 "lumavane probe", std::pair{420, std::string("Unknown Attribute")}};
    auto with_fingerprint = encode(full, true);
    EXPECT_EQ(decode(with_fingerprint).value(), full);
    const std::string check = "123456789";
    EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
              0xCBF43926u);
}

TEST(StunCodecTest, RefusesMalformedMessages) {
    auto header = [](std::string_view rest_hex, std::uint16_t length) {
        auto out = bytes("0101 0000 2112a442 000000000000000000000000");
        out[2] = static_cast<std::uint8_t>(length >> 8);
        out[3] = static_cast<std::uint8_t>(length);
        auto rest = bytes(rest_hex);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
    };
    const Case cases[] = {
        {"short", bytes("0101000021 12a442")},
        {"top bits", bytes("c1010000 2112a442 000000000000000000000000")},
        {"cookie", bytes("01010000 2112a443 000000000000000000000000")},
        {"length past end", header("", 4)},
        {"length not multiple of 4", header("00000000 00", 5)},
        {"attribute past end", header("80220008 41414141", 8)},
        {"ipv4 address of ipv6 length", header("00200014 0001a147 e112a643 00000000 00000000 "
                                               "00000000",
                                               24)},
        {"unknown family", header("00200008 0003a147 e112a643", 12)},
        {"fingerprint not last", header("80280004 00000000 80220000", 12)},
        {"error code class", header("00090004 00000299", 8)},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode(c.datagram)) << c.name;

    // Unknown attributes are skipped; the first of repeated ones counts.
    auto ok = header("7fff0001 ff000000 00200008 0001a147 e112a643 00200008 0001a147 e112a644", 32);
    auto message = decode(ok);
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(socket_address_text(*message->xor_mapped_address), "192.0.2.1:32853");
}

}  // namespace
}  // namespace lumavane::common::stun
