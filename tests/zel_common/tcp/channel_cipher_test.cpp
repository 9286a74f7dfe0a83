// The channel cipher against secret boxes computed here with libsodium, and the key schedule
// against known answers.
#include <sodium.h>

#include <gtest/gtest.h>

#include "zel_common/tcp/channel_cipher.hpp"

namespace zel_common {
namespace {

// Byte i is fill + i, wrapping at 256, so key_of(40) holds 40 to 71. The known answers below were
// computed from exactly those bytes and fail if this pattern changes.
SecretKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(fill + i);
    return SecretKey(bytes);
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// What the wire must carry for `plain` under `key` and `sequence`.
Bytes reference_box(const SecretKey& key, std::uint64_t sequence, const Bytes& plain) {
    // The sequence number fills the first eight bytes, lowest byte first, and the other 16 stay
    // zero. Number 0x0102 gives 02 01 00 and so on.
    std::uint8_t nonce[24] = {};
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    // A secret box is 16 bytes longer than its text: crypto_secretbox_easy writes the tag first
    // and the ciphertext after it.
    Bytes out(plain.size() + 16);
    crypto_secretbox_easy(out.data(), plain.data(), plain.size(), nonce, key.data());
    return out;
}

// The defaults belong to the known answers, which pack 7 and 1 after the direction byte and then
// the two keys. Change them only together with those tables.
KeyExchangeParams transcript(std::uint32_t announced = 7, std::uint32_t version = 1) {
    KeyExchangeParams p;
    p.first_public_key = Bytes(32, 0xA1);
    p.second_public_key = Bytes(32, 0xB2);
    p.announced_version = announced;
    p.version = version;
    return p;
}

// Known answers of the version-1 key schedule for key_of(40) and transcript(), computed apart
// from this code with Python's hashlib, so that a wrong label, field order or byte order fails:
//   blake2b(b"zelchan1" + bytes([direction]) + struct.pack("<II", 7, 1) + b"\xa1" * 32
//           + b"\xb2" * 32, key=bytes(range(40, 72)), digest_size=32)
constexpr std::array<std::uint8_t, 32> kDirection1 = {
    0xfc, 0xb8, 0xd1, 0xf1, 0x26, 0x44, 0x0d, 0x4f, 0x26, 0x66, 0xb7, 0x8a, 0x76, 0xb8, 0x39, 0xbe,
    0xda, 0x63, 0xa7, 0x7b, 0xc0, 0xad, 0xf3, 0x03, 0x0a, 0xa6, 0xc2, 0xd5, 0x0c, 0x0c, 0xca, 0xff};
// The input differs from that of the first table in the direction byte alone.
constexpr std::array<std::uint8_t, 32> kDirection2 = {
    0xa4, 0xd8, 0xce, 0xda, 0xe1, 0xa5, 0x38, 0x3c, 0xec, 0xc5, 0xf1, 0xd6, 0x3d, 0x08, 0x30, 0xce,
    0x63, 0xbe, 0x9e, 0x4a, 0x5a, 0x9c, 0x25, 0xe1, 0xe2, 0x00, 0xee, 0xc6, 0xd2, 0x87, 0x65, 0x11};

// sodium_memcmp compares in constant time and returns only equal or not, with 0 for equal; it
// gives no ordering.
bool same(const SecretKey& a, const SecretKey& b) {
    return sodium_memcmp(a.data(), b.data(), 32) == 0;
}

TEST(ChannelCipherTest, SealsUnderTheSendSequenceFromOne) {
    ChannelCipher cipher(key_of(1));
    for (std::uint64_t seq : {1u, 2u, 3u}) {
        Bytes plain = text("frame " + std::to_string(seq));
        // The first frame is sealed under number 1, not 0, and send_sequence() reports the number
        // last used rather than the next one.
        EXPECT_EQ(cipher.encrypt_frame(plain), reference_box(key_of(1), seq, plain)) << seq;
        EXPECT_EQ(cipher.send_sequence(), seq);
    }
    // An empty frame is sealed like any other: it becomes a bare 16-byte tag and uses up number 4.
    Bytes empty = cipher.encrypt_frame({});
    EXPECT_EQ(empty.size(), 16u);
    EXPECT_EQ(empty, reference_box(key_of(1), 4, {}));
    // The two low bytes differ, so a nonce written highest byte first would be caught.
    EXPECT_EQ(frame_nonce(0x0102).at(0), 0x02);
    EXPECT_EQ(frame_nonce(0x0102).at(1), 0x01);
    EXPECT_EQ(frame_nonce(0x0102).at(23), 0x00);
}

TEST(ChannelCipherTest, OpeningRulesForShortBadAndGoodFrames) {
    ChannelCipher cipher(key_of(1));
    struct Case {
        Bytes frame;
        bool ok;
        std::uint64_t sequence_after;
        // When set, the buffer must still hold its input after the call. Otherwise the box has
        // been opened in place and the buffer holds the plain text.
        bool unchanged;
    };
    Bytes good2 = reference_box(key_of(1), 2, text("second"));
    Bytes good4 = reference_box(key_of(1), 4, text("fourth"));
    // Sealed with the right key and the number the cipher will expect at that point, so the one
    // flipped bit is the sole reason for its failure.
    Bytes tampered = reference_box(key_of(1), 3, text("third"));
    tampered.back() ^= 1;
    // All rows run through one cipher, so their order matters: the receive number goes 0, 0, 1, 2,
    // 3, 4, 5. A row put in between would shift the number that the boxes after it must be sealed
    // under.
    Case cases[] = {
        {{}, true, 0, true},
        {{0x42}, true, 0, true},            // too short to be sealed: taken as it came
        {Bytes(15, 0x11), false, 1, true},  // 2 to 15 bytes use up a number and fail
        {good2, true, 2, false},            // sequence 1 was used by the failure
        {tampered, false, 3, true},
        {good4, true, 4, false},  // the failed number is not reused
        {reference_box(key_of(1), 4, text("again")), false, 5, true},  // replayed nonce
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // decrypt_frame works on the buffer it is given, so it gets a copy and the table keeps the
        // original for comparison.
        Bytes frame = cases[i].frame;
        auto r = cipher.decrypt_frame(frame);
        EXPECT_EQ(r.ok(), cases[i].ok) << i;
        if (!r) {
            EXPECT_EQ(r.error().message, "decryption error") << i;
            EXPECT_EQ(r.error().kind, IoErrorKind::Other) << i;
        }
        EXPECT_EQ(cipher.receive_sequence(), cases[i].sequence_after) << i;
        if (cases[i].unchanged) {
            EXPECT_EQ(frame, cases[i].frame) << i;
        }
    }
    // The replay used up number 5, so the next good frame is sealed under 6. It opens, which shows
    // that failures cost numbers but do not disable the cipher.
    Bytes frame = reference_box(key_of(1), 6, text("sixth"));
    ASSERT_TRUE(cipher.decrypt_frame(frame).ok());
    EXPECT_EQ(frame, text("sixth"));
}

TEST(ChannelCipherTest, VersionZeroSharesOneKeyBothWays) {
    std::optional<ChannelCipher> a, b;
    // Each side needs its own key object, because install_key wipes the one it is given.
    SecretKey ka = key_of(9), kb = key_of(9);
    ASSERT_TRUE(ChannelCipher::install_key(a, ka, true, transcript(0, 0)).ok());
    ASSERT_TRUE(ChannelCipher::install_key(b, kb, false, transcript(0, 0)).ok());
    EXPECT_TRUE(ka.is_zero());
    EXPECT_FALSE(a->has_receive_key());
    Bytes frame = a->encrypt_frame(text("ping"));
    ASSERT_TRUE(b->decrypt_frame(frame).ok());
    EXPECT_EQ(frame, text("ping"));
    // Sending and receiving are counted apart, so b's first reply is opened as a's first received
    // frame although a has already sent one.
    frame = b->encrypt_frame(text("pong"));
    ASSERT_TRUE(a->decrypt_frame(frame).ok());
    EXPECT_EQ(frame, text("pong"));
}

TEST(ChannelCipherTest, VersionOneDerivesOneKeyPerDirection) {
    auto params = transcript();
    SecretKey shared = key_of(40);
    const SecretKey k1(kDirection1);
    const SecretKey k2(kDirection2);

    auto direct = derive_direction_key(shared, 1, params);
    ASSERT_TRUE(direct);
    EXPECT_TRUE(same(direct.value(), k1));

    // derive_channel_keys wipes its input, unlike derive_direction_key above, after which shared
    // is still usable. Hence one copy for each role.
    SecretKey for_client = shared, for_server = shared;
    auto client = derive_channel_keys(for_client, true, params);
    auto server = derive_channel_keys(for_server, false, params);
    ASSERT_TRUE(client && server);
    EXPECT_TRUE(for_client.is_zero());
    // The keys are laid crosswise: role true sends with direction 1 and receives with direction 2,
    // role false the reverse. Two ends given the same role could not open each other's frames.
    EXPECT_TRUE(same(client->send_key(), k1));
    EXPECT_TRUE(same(*client->receive_key(), k2));
    EXPECT_TRUE(same(server->send_key(), k2));
    EXPECT_TRUE(same(*server->receive_key(), k1));

    // A frame from the side with role true opens only with the direction-1 key.
    Bytes frame = client->encrypt_frame(text("hello"));
    // The attempt with the wrong key works on a copy, so the server below gets the frame just as
    // it was sealed.
    Bytes copy = frame;
    // A new cipher also expects number 1, so the nonce agrees and only the key can make this
    // attempt fail.
    ChannelCipher wrong(k2);
    EXPECT_FALSE(wrong.decrypt_frame(copy).ok());
    ASSERT_TRUE(server->decrypt_frame(frame).ok());
    EXPECT_EQ(frame, text("hello"));
    frame = server->encrypt_frame(text("back"));
    ASSERT_TRUE(client->decrypt_frame(frame).ok());
    EXPECT_EQ(frame, text("back"));

    // Every transcript field takes part.
    auto other = params;
    // Only the announced version moves, from 7 to 8, and the direction 1 key must already differ.
    // Two ends that disagree about the announcement therefore end up with different keys.
    other.announced_version = 8;
    EXPECT_FALSE(same(derive_direction_key(shared, 1, other).value(), k1));
}

TEST(ChannelCipherTest, FailedInstallationsKeepTheSlotAndWipeTheKey) {
    struct Case {
        std::size_t first_len, second_len;
        std::uint32_t version;
        std::string error;
    };
    const std::string wrong_length = "key exchange transcript has a public key of the wrong length";
    // Lengths just below and just above 32 and an empty key are tried. The last two rows have
    // correct lengths, so the version alone is at fault; 4294967295 also shows that it is printed
    // as unsigned.
    Case cases[] = {
        {31, 32, 1, wrong_length},
        {33, 32, 1, wrong_length},
        {32, 0, 1, wrong_length},
        {32, 32, 2, "unsupported key exchange version 2"},
        {32, 32, 4294967295u, "unsupported key exchange version 4294967295"},
    };
    for (const auto& c : cases) {
        auto params = transcript(1, c.version);
        // resize cuts the key or pads it with its own fill byte, so that nothing but the length is
        // wrong.
        params.first_public_key.resize(c.first_len, 0xA1);
        params.second_public_key.resize(c.second_len, 0xB2);
        for (bool had_cipher : {false, true}) {
            std::optional<ChannelCipher> slot;
            if (had_cipher) {
                // One frame is sealed to bring the send number to 1. Had the failed call replaced
                // or restarted the cipher, the number would be back at 0.
                slot.emplace(key_of(3));
                (void)slot->encrypt_frame(text("x"));
            }
            SecretKey shared = key_of(50);
            auto r = ChannelCipher::install_key(slot, shared, true, params);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
            // The shared key is wiped on failure too, so a caller cannot try again with the same
            // object.
            EXPECT_TRUE(shared.is_zero());
            EXPECT_EQ(slot.has_value(), had_cipher);
            if (had_cipher) {
                EXPECT_TRUE(same(slot->send_key(), key_of(3)));
                EXPECT_EQ(slot->send_sequence(), 1u);
            }
        }
    }
}

TEST(ChannelCipherTest, AnInstallationReplacesTheCipherFromSequenceZero) {
    std::optional<ChannelCipher> slot;
    SecretKey first = key_of(1);
    ASSERT_TRUE(ChannelCipher::install_key(slot, first, true, transcript(0, 0)).ok());
    (void)slot->encrypt_frame(text("a"));
    // Twenty zero bytes are long enough to count as sealed but do not open. The call is there to
    // move the receive number off zero before the second installation.
    Bytes frame = Bytes(20, 0);
    (void)slot->decrypt_frame(frame);
    SecretKey second = key_of(2);
    ASSERT_TRUE(ChannelCipher::install_key(slot, second, true, transcript()).ok());
    // Both numbers must restart with the new keys, since a peer that installs its own new cipher
    // also begins again at 1.
    EXPECT_EQ(slot->send_sequence(), 0u);
    EXPECT_EQ(slot->receive_sequence(), 0u);
    EXPECT_TRUE(slot->has_receive_key());
}

TEST(ChannelCipherTest, MovedFromKeysAreWiped) {
    SecretKey a = key_of(5);
    // A moved-from SecretKey has a defined state, all zero, so reading a afterwards is meaningful
    // here.
    SecretKey b = std::move(a);
    EXPECT_TRUE(a.is_zero());
    EXPECT_FALSE(b.is_zero());
    // The wipe must also happen when the key is moved through the cipher's constructor, leaving a
    // single copy inside the cipher.
    ChannelCipher c(std::move(b));
    EXPECT_TRUE(b.is_zero());
}

}  // namespace
}  // namespace zel_common
