/*
 * Follows the main record from first start through later changes. The first use loads the file,
 * recovers the ID from enc_id or generates one, and stores it sealed; later setters and put write
 * only if something differs. The key pair has its own cache: a new pair is returned at once while
 * a background writer saves it, so tests must call wait_for_key_pair_writers before they look at
 * the file or the record. Several tests delete the file first and take its absence as proof that
 * nothing was written.
 */
#include "support/config_fixture.hpp"
#include "zel_common/config/config_file.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/password_security.hpp"

namespace zel_common::config::testing {
namespace {

namespace ps = password_security;
using ConfigStoreTest = ConfigTest;

TEST_F(ConfigStoreTest, FirstStartGeneratesTheIdFromTheMacAndStoresItSealed) {
    // Through the platform's own list: the all-zero address is skipped.
    set_machine_facts_for_test({});
    os::IdentityOverride machine;
    machine.mac_addresses = std::vector<os::MacAddress>{{0, 0, 0, 0, 0, 0},
                                                        {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
                                                        {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}};
    os::set_identity_override(machine);
    // Restores the real identity when the test ends, even if a failed ASSERT returns early.
    struct Restore {
        ~Restore() { os::reset_identity_override(); }
    } restore;
    // The first non-zero address ends in 22 33 44 55. Keeping the low 29 bits of 0x22334455 gives
    // 0x02334455, which is 36914261 in decimal.
    EXPECT_EQ(Config::get_id(), "36914261");
    ASSERT_TRUE(exists(main_file()));
    EXPECT_EQ(mode_of(main_file()), 0600u);
    std::string text = read_file(main_file());
    EXPECT_TRUE(text.starts_with("enc_id = \"00")) << text;
    EXPECT_EQ(text.find("36914261"), std::string::npos);
    EXPECT_EQ(ps::decrypt_stored_text(Config::load().enc_id),
              (ps::DecryptedText{"36914261", true, false}));
    EXPECT_EQ(logged(log::Level::Warn),
              std::vector<std::string>{"ID is invalid, generating new one"});
    EXPECT_EQ(logged(log::Level::Info), std::vector<std::string>{"Generated id 36914261"});
    EXPECT_TRUE(logged(log::Level::Error).empty());
    // A later process recovers the same ID from the file without writing it.
    reset_config_stores_for_test();
    set_uuid(kMachineUuid);
    std::filesystem::permissions(main_file(), std::filesystem::perms::owner_read);
    std::string before = read_file(main_file());
    EXPECT_EQ(Config::get().id, "36914261");
    // Sealing again would give different text, so equal content shows that the ID was read and not
    // rewritten.
    EXPECT_EQ(read_file(main_file()), before);
}

TEST_F(ConfigStoreTest, MacDerivedIdTakesTheLowTwentyNineBits) {
    set_machine_facts_for_test(
        {.primary_mac = [] { return os::MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}; }});
    // With all bits set, the low 29 bits give 2^29 - 1 = 536870911, the largest ID this method can
    // return.
    EXPECT_EQ(Config::mac_derived_id(), "536870911");
    set_machine_facts_for_test({.primary_mac = [] { return std::optional<os::MacAddress>(); }});
    EXPECT_EQ(Config::mac_derived_id(), std::nullopt);
    EXPECT_EQ(Config::get_id(), "");  // three attempts failed, nothing stored
    // Three at start-up; the further try of get_id logs nothing of its own.
    EXPECT_EQ(log_.count("Failed to generate new id"), 3u);
    EXPECT_FALSE(exists(main_file()));
}

TEST_F(ConfigStoreTest, HostNameBecomesTheIdOnlyWithTheExactBuiltInYes) {
    // Only "Y" turns the option on; "YES" does not count, and the ID still comes from the address.
    insert_option(BUILTIN_OPTIONS, "allow-hostname-as-id", "YES");
    EXPECT_EQ(Config::generate_id(), "36914261");
    insert_option(BUILTIN_OPTIONS, "allow-hostname-as-id", "Y");
    EXPECT_EQ(Config::generate_id(), "test-host");
    set_machine_facts_for_test(
        {.host_name = []() -> Result<std::string> { return std::string("bad\xFF"); },
         .primary_mac = [] { return os::MacAddress{0, 0x11, 0x22, 0x33, 0x44, 0x55}; }});
    // The byte 0xFF makes the host name invalid UTF-8, so it is refused and the address is used
    // although the option is on.
    EXPECT_EQ(Config::generate_id(), "36914261");
    EXPECT_EQ(logged(log::Level::Warn).back(),
              "Failed to get hostname, \"host name is not valid UTF-8\", fallback to auto id");
}

TEST_F(ConfigStoreTest, PlainIdWithoutEncIdIsKeptAndSealedAtOnce) {
    // An empty enc_id does not make the plain ID invalid. The first get adopts it and writes its
    // sealed form straight away.
    write_file(main_file(), "id = \"777\"\nenc_id = \"\"\n");
    EXPECT_EQ(Config::get().id, "777");
    EXPECT_EQ(ps::decrypt_stored_text(Config::load().enc_id).text, "777");
}

TEST_F(ConfigStoreTest, EncIdSealedElsewhereGivesANewId) {
    Config foreign;
    // Sealing depends on the machine's UUID. The file is written under one UUID and read under
    // another, so enc_id no longer opens and the ID is generated from the address.
    set_uuid("another-machine");
    foreign.id = "999";
    Config::store(foreign);
    set_uuid(kMachineUuid);
    EXPECT_EQ(Config::get().id, "36914261");
}

TEST_F(ConfigStoreTest, PutComparesTheWholeRecordAndInvalidatesAChangedKeyPairCache) {
    Config c = Config::get();
    KeyPair cached = Config::get_key_pair();
    wait_for_key_pair_writers();
    // Fetched again because the background writer has since added the key pair to the record. The
    // copy taken at the start would differ, and put would then write.
    c = Config::get();
    std::filesystem::remove(main_file());
    EXPECT_FALSE(Config::put(c));
    EXPECT_FALSE(exists(main_file()));

    c.key_confirmed = true;
    EXPECT_TRUE(Config::put(c));
    EXPECT_TRUE(exists(main_file()));
    // Only key_confirmed changed, so the cached pair stays valid. Changing the pair itself, as
    // below, has to drop the cache, or callers would go on receiving the old keys.
    EXPECT_EQ(Config::get_key_pair(), cached);

    c.key_pair.public_key.assign(32, 1);
    c.key_pair.secret_key.assign(64, 2);
    EXPECT_TRUE(Config::put(c));
    EXPECT_EQ(log_.count("key pair cache invalidated"), 1u);
    EXPECT_EQ(Config::get_key_pair(), c.key_pair);  // reread from the file
    EXPECT_EQ(Config::get(), c);
}

TEST_F(ConfigStoreTest, KeyConfirmationRules) {
    Config c = Config::get();
    c.keys_confirmed = {{"a", true}};
    Config::put(c);
    std::filesystem::remove(main_file());
    Config::put_key_confirmed(false);  // already false: nothing, map kept
    EXPECT_FALSE(exists(main_file()));
    EXPECT_EQ(Config::get().keys_confirmed.size(), 1u);
    // Confirming keeps the per-name map; going back from true to false clears it along with the
    // flag.
    Config::put_key_confirmed(true);
    EXPECT_TRUE(Config::get_key_confirmed());
    EXPECT_EQ(Config::get().keys_confirmed.size(), 1u);
    Config::put_key_confirmed(false);
    EXPECT_TRUE(Config::get().keys_confirmed.empty());
    EXPECT_FALSE(Config::load().key_confirmed);
}

TEST_F(ConfigStoreTest, PutIdWritesOnlyAChange) {
    std::string id = Config::get_id();
    std::filesystem::remove(main_file());
    Config::put_id(id);
    EXPECT_FALSE(exists(main_file()));
    Config::put_id("42");
    EXPECT_EQ(ps::decrypt_stored_text(Config::load().enc_id).text, "42");
}

TEST_F(ConfigStoreTest, NewKeyPairIsCachedAtOnceAndWrittenByTheBackgroundWriter) {
    std::string id = Config::get_id();
    // Getting the ID first and then clearing the log leaves only the messages of the key
    // generation.
    log_.clear();
    KeyPair pair = Config::get_key_pair();
    EXPECT_EQ(logged(log::Level::Info), std::vector<std::string>{"Generated new keypair for id: "});
    ASSERT_EQ(pair.secret_key.size(), 64u);
    ASSERT_EQ(pair.public_key.size(), 32u);
    // The second half of the secret key, bytes 32 to 63, repeats the public key.
    EXPECT_TRUE(
        std::equal(pair.public_key.begin(), pair.public_key.end(), pair.secret_key.begin() + 32));
    wait_for_key_pair_writers();
    EXPECT_EQ(Config::load().key_pair, pair);
    EXPECT_EQ(Config::get().key_pair, pair);
    std::filesystem::remove(main_file());
    EXPECT_EQ(Config::get_key_pair(), pair);  // the cache, not the file
}

}  // namespace
}  // namespace zel_common::config::testing
