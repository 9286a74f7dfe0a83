/*
 * Checks how secrets are sealed for storage, how they open again and which key is used.
 * encrypt_stored_text gives "00" plus the base64 text of a box; decrypt_stored_text returns the
 * text, whether it was opened and whether it should be stored anew. The key comes from the machine
 * identifier or, while that cannot be read, from the public key of a key pair that another thread
 * writes to the config. Tests that touch the pair therefore wait for its writers before they load
 * the file or swap the hooks.
 */
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "support/config_fixture.hpp"
#include "zel_common/config/config_file.hpp"
#include "zel_common/password_security.hpp"

namespace zel_common::config::testing {
namespace {

namespace ps = password_security;
using SecretsTest = ConfigTest;

// The span only points into s, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The older layout: the whole box under an all-zero nonce and the given key material.
std::string zero_nonce_stored(std::string_view plain, std::string_view key_material) {
    // Starting from zeros pads short material, and the min below cuts longer material at 32 bytes,
    // the key size of secretbox.
    std::uint8_t key[32] = {};
    std::memcpy(key, key_material.data(), std::min<std::size_t>(32, key_material.size()));
    std::uint8_t nonce[24] = {};
    // The box holds a 16-byte tag besides the text.
    Bytes box(plain.size() + 16);
    crypto_secretbox_easy(box.data(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                          plain.size(), nonce, key);
    return "00" + ps::base64_encode(box);
}

TEST_F(SecretsTest, SealingRoundTripsWithFreshNoncesAndTheDocumentedLength) {
    std::string a = ps::encrypt_stored_text("secret", 128);
    std::string b = ps::encrypt_stored_text("secret", 128);
    // The nonce is new on each call, so comparing two sealed texts does not tell whether their
    // plain texts are equal.
    EXPECT_NE(a, b);
    // The 6 bytes of "secret" plus 41 bytes of overhead make 47. Rounded up to groups of three
    // that is 16 groups, so 64 base64 characters and 66 with the prefix.
    EXPECT_EQ(a.size(), 2 + 4 * ((6 + 41 + 2) / 3));
    EXPECT_EQ(ps::decrypt_stored_text(a), (ps::DecryptedText{"secret", true, false}));
    EXPECT_EQ(ps::decrypt_stored_text(b).text, "secret");
    // Empty text stays empty instead of being sealed, and reading it back asks for no new store.
    EXPECT_EQ(ps::encrypt_stored_text("", 128), "");
    EXPECT_EQ(ps::decrypt_stored_text(""), (ps::DecryptedText{"", false, false}));
}

TEST_F(SecretsTest, LimitCountsCharactersNotBytes) {
    EXPECT_NE(ps::encrypt_stored_text(std::string(128, 'a'), 128), "");
    // Text over the limit gives an empty result, the same as empty input does, so the result alone
    // does not tell the two apart.
    EXPECT_EQ(ps::encrypt_stored_text(std::string(129, 'a'), 128), "");
    std::string two_byte;
    // This makes 128 characters but 256 bytes, which a limit in bytes would refuse.
    for (int i = 0; i < 128; ++i) two_byte += "\xC3\xA9";
    std::string sealed = ps::encrypt_stored_text(two_byte, 128);
    ASSERT_NE(sealed, "");
    EXPECT_EQ(ps::decrypt_stored_text(sealed).text, two_byte);
}

TEST_F(SecretsTest, AlreadySealedTextIsNotSealedAgain) {
    std::string sealed = ps::encrypt_stored_text("x", 128);
    // The mistake is logged, yet the value comes back unchanged, so a single decrypt still opens
    // it.
    EXPECT_EQ(ps::encrypt_stored_text(sealed, 128), sealed);
    EXPECT_EQ(logged(log::Level::Error, "zel_common::password_security"),
              std::vector<std::string>{"Duplicate encryption!"});
}

TEST_F(SecretsTest, WhatLooksSealed) {
    // Text looks sealed when "00" is followed by padded base64 of at least 16 bytes, the size of a
    // tag alone. Anything else is taken as plain text that should be stored anew. A box that does
    // not open is returned as it is with should_store false, so it is not taken for plain text. In
    // the unpadded case, 32 bytes encode to 44 characters ending in one =, which the cut at 43
    // removes.
    struct Case {
        std::string text;
        bool sealed;
        bool should_store;
    } cases[] = {
        {"00" + ps::base64_encode(Bytes(15, 1)), false, true},  // too short to be a box
        {"00" + ps::base64_encode(Bytes(16, 1)), true, false},  // a box that does not open
        {"00" + ps::base64_encode(Bytes(32, 1)).substr(0, 43), false, true},  // unpadded
        {"00!!!!", false, true},
        {"plain", false, true},
        {"00", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ps::looks_sealed(c.text), c.sealed);
        auto d = ps::decrypt_stored_text(c.text);
        EXPECT_EQ(d, (ps::DecryptedText{c.text, false, c.should_store}));
    }
    // Plain text that merely starts like a sealed one must still be sealed, not passed through as
    // a duplicate.
    std::string short_box = "00" + ps::base64_encode(Bytes(15, 1));
    std::string sealed = ps::encrypt_stored_text(short_box, 128);
    EXPECT_TRUE(ps::decrypt_stored_text(sealed).decrypted);
}

TEST_F(SecretsTest, OlderZeroNonceLayoutAndEmptyVersionOneOpen) {
    EXPECT_EQ(ps::decrypt_stored_text(zero_nonce_stored("legacy", kMachineUuid)).text, "legacy");
    // encrypt_stored_text returns early on empty text, so the transform is called directly to get
    // a sealed empty value. Unlike an empty stored string, it counts as decrypted.
    auto empty = ps::secretbox_transform({}, ps::Direction::Seal);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 41u);
    EXPECT_EQ(ps::decrypt_stored_text("00" + ps::base64_encode(*empty)),
              (ps::DecryptedText{"", true, false}));
}

TEST_F(SecretsTest, InvalidUtf8OpensLossily) {
    // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
    auto sealed = ps::secretbox_transform(bytes_of("a\xFF"
                                                   "b"),
                                          ps::Direction::Seal);
    auto d = ps::decrypt_stored_text("00" + ps::base64_encode(*sealed));
    // The bad byte turns into U+FFFD, three bytes in UTF-8, so the opened text is not byte for
    // byte what was sealed.
    EXPECT_EQ(d, (ps::DecryptedText{"a\xEF\xBF\xBD"
                                    "b",
                                    true, false}));
}

TEST_F(SecretsTest, ValueFromAnotherMachineStaysAsItIs) {
    std::string foreign = zero_nonce_stored("x", "another-machine-uuid-0000000000000");
    // With should_store false the caller gets no cue to seal the unreadable text again under this
    // machine's key.
    EXPECT_EQ(ps::decrypt_stored_text(foreign), (ps::DecryptedText{foreign, false, false}));
}

// The identifier is fitted to a 32-byte key: "short" is followed by 27 zero bytes, and of the 39
// bytes in the second case the last 7 have no effect.
TEST_F(SecretsTest, MachineKeyIsPaddedAndCut) {
    set_uuid("short");
    EXPECT_EQ(ps::decrypt_stored_text(
                  zero_nonce_stored("p", std::string("short") + std::string(27, '\0')))
                  .text,
              "p");
    set_uuid(std::string(32, 'k') + "IGNORED");
    EXPECT_EQ(ps::decrypt_stored_text(zero_nonce_stored("c", std::string(32, 'k'))).text, "c");
}

TEST_F(SecretsTest, UnreadableIdentifierSealsUnderANewPublicKeyThatStillOpensLater) {
    set_uuid(std::nullopt);
    std::string sealed = ps::encrypt_stored_text("pin", 128);
    ASSERT_TRUE(sealed.starts_with("00"));
    // The new pair is written on another thread, so loading the config earlier could miss it.
    wait_for_key_pair_writers();
    Config stored = Config::load();
    ASSERT_TRUE(is_usable_key_pair(stored.key_pair));
    EXPECT_EQ(ps::decrypt_stored_text(sealed).text, "pin");
    // Once the identifier reads, the value opens through the public-key key.
    set_uuid(kMachineUuid);
    // Dropping the cached pair means it has to be found again, not just taken from memory.
    KEY_PAIR_CACHE.reset_for_test();
    EXPECT_EQ(ps::decrypt_stored_text(sealed), (ps::DecryptedText{"pin", true, false}));
}

TEST_F(SecretsTest, KeyPairOfWrongLengthsIsNoKeyPair) {
    Config c;
    c.key_pair = {Bytes(10, 1), Bytes(5, 2)};
    Config::store(c);
    EXPECT_EQ(find_key_pair(), std::nullopt);
    // The key material repeats the second half of the bad pair. If a pair of wrong lengths were
    // still used as a key, this box would open.
    std::string foreign = zero_nonce_stored("x", std::string(5, '\x02'));
    EXPECT_FALSE(ps::decrypt_stored_text(foreign).decrypted);
    // Asking for a pair replaces the unusable one with a fresh pair, which then reaches the file.
    KeyPair fresh = Config::get_key_pair();
    EXPECT_TRUE(is_usable_key_pair(fresh));
    wait_for_key_pair_writers();
    EXPECT_EQ(Config::load().key_pair, fresh);
}

TEST_F(SecretsTest, LaterIdentifierFailuresAreLoggedAtMostThirtyTimes) {
    set_uuid(std::nullopt);
    // Forty failing calls leave thirty entries. The count below compares whole messages, so
    // numbered retry messages are not part of it.
    for (int i = 0; i < 40; ++i) (void)platform_machine_id();
    wait_for_key_pair_writers();
    auto errors = logged(log::Level::Error, "zel_common");
    EXPECT_EQ(
        std::count(errors.begin(), errors.end(), "Failed to get machine uid: no platform UUID"),
        30);
}

TEST_F(SecretsTest, IdentifierReadRetriesAtFirstUseThenOncePerCallUntilItReads) {
    for (auto [user, retries] : {std::pair{"root", 16}, {"mobile", 8}}) {
        // The key pair's writer thread seals what it stores under the machine identifier: it
        // reads too, and its reads (and their logged failures) are counted apart.
        const auto test_thread = std::this_thread::get_id();
        std::atomic<int> reads = 0, writer_reads = 0;
        // A plain int is enough, because the retries and their sleeps belong to the first use,
        // which happens on the test thread.
        int sleeps = 0;
        std::atomic<bool> readable = false;
        MachineUidHooks hooks;
        hooks.read = [&]() -> Result<std::string> {
            ++(std::this_thread::get_id() == test_thread ? reads : writer_reads);
            if (readable) return std::string(kMachineUuid);
            return make_error("unreadable");
        };
        hooks.sleep = [&](std::chrono::milliseconds ms) {
            EXPECT_EQ(ms.count(), 50);
            ++sleeps;
        };
        hooks.user_name = [u = std::string(user)] { return std::optional<std::string>(u); };
        set_machine_uid_hooks_for_test(hooks);
        reset_machine_uid_for_test();
        KEY_PAIR_CACHE.reset_for_test();
        Bytes fallback = platform_machine_id();
        // The fallback made a fresh key pair; its writer's reads fail too.
        wait_for_key_pair_writers();
        // For root the first call makes 16 reads that are retried and one last read: 17 reads and
        // 16 sleeps.
        EXPECT_EQ(reads, retries + 1) << user;
        EXPECT_EQ(sleeps, retries) << user;
        EXPECT_EQ(fallback, Config::get_key_pair().public_key);
        readable = true;
        Bytes id = platform_machine_id();
        EXPECT_EQ(std::string(id.begin(), id.end()), kMachineUuid);
        readable = false;
        (void)platform_machine_id();  // the cell holds it now
        // The successful read adds one. The call after it reads nothing although the hook would
        // fail again, because the identifier is kept.
        EXPECT_EQ(reads, retries + 2);
        auto errors = logged(log::Level::Error, "zel_common");
        // Each failed read logs one line. The retries come first, numbered from 0, so for root #15
        // is at index 15; the last read and the writer's reads follow without a number.
        ASSERT_EQ(errors.size(), static_cast<std::size_t>(retries + 1 + writer_reads));
        EXPECT_EQ(errors.front(), "Failed to get machine uid in macOS retry #0: unreadable");
        EXPECT_EQ(
            errors[retries - 1],
            fmt::format("Failed to get machine uid in macOS retry #{}: unreadable", retries - 1));
        EXPECT_EQ(errors.back(), "Failed to get machine uid: unreadable");
        log_.clear();
        // The hooks refer to locals of this round, so no writer may still be running when they go
        // out of scope.
        wait_for_key_pair_writers();
    }
}

}  // namespace
}  // namespace zel_common::config::testing
