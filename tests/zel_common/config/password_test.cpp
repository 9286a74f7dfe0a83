/*
 * Checks how the permanent password, its salt, the one-time password and the unlock PIN are made,
 * kept and protected. A new permanent password is hashed with the salt, sealed and written to the
 * main file, and the trusted devices are forgotten; a matching preset is accepted without any of
 * this. The sealed forms depend on the machine ID, so tests that reset the stores set the same ID
 * again before using them. Random text comes from a source that a test can replace to get
 * predictable results, and the fixture takes the replacement out afterwards.
 */
#include "zel_common/config/password.hpp"

#include <atomic>
#include <limits>

#include "support/config_fixture.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/permanent_password.hpp"
#include "zel_common/config/trusted_devices.hpp"
#include "zel_common/password_security.hpp"

namespace zel_common::config::testing {
namespace {

namespace ps = password_security;

// Builds a preset in its hashed form: "00" followed by the base64 text of the bare hash, with no
// sealing. It needs the same salt beside it to be of use.
std::string hash_preset(std::string_view password, std::string_view salt) {
    PasswordHash h = hash_permanent_password(password, salt);
    return "00" + ps::base64_encode(h);
}

// A storage in the current form sealed under another machine's key: it never opens here.
std::string foreign_hash_storage() {
    // 87 bytes make 116 base64 characters, and "01" brings that to 118, the length of a real
    // storage. So it has the right form and fails only when it is opened.
    return "01" + ps::base64_encode(Bytes(87, 0x5A));
}

// An empty text passes too, so the callers also check the length.
bool all_in(std::string_view text, std::string_view alphabet) {
    return text.find_first_not_of(alphabet) == std::string_view::npos;
}

class PasswordTest : public ConfigTest {
  protected:
    void TearDown() override {
        // The replaced source belongs to the process, not to the fixture, and would otherwise
        // carry over into later tests.
        set_random_source_for_test(nullptr);
        ConfigTest::TearDown();
    }
    // Starts the main store (it writes the file once for the new device ID) and returns the
    // file as it then stands.
    std::string started() {
        Config::get();
        return read_file(main_file());
    }
    // Puts one trusted device in the list, so that forgetting it shows.
    static void trust_one() {
        TrustedDevice d;
        d.hwid = {1, 2, 3};
        d.time = trusted_devices_now_ms();
        Config::put_trusted_devices({d});
        ASSERT_EQ(Config::trusted_devices().size(), 1u);
    }
    // Loads the main file with these fields into a fresh store.
    void stored_as(const std::string& password, const std::string& salt) {
        // The values go into the TOML text without escaping, so they must not contain quotes or
        // backslashes.
        write_file(main_file(), "password = \"" + password + "\"\nsalt = \"" + salt + "\"\n");
        reset_config_stores_for_test();
        // Has to come before the load below, so that sealed values are opened with the key of the
        // test machine.
        set_uuid(kMachineUuid);
        Config::get();
        // Drops whatever loading logged, leaving only the messages of the call under test.
        log_.clear();
    }
};

TEST_F(PasswordTest, NewPasswordBecomesASealedSaltedHashAndForgetsTrustedDevices) {
    trust_one();
    ASSERT_TRUE(Config::put_permanent_password("secret"));
    auto [storage, salt] = Config::permanent_password_storage_and_salt();
    // The prefix "01" plus 116 base64 characters, which encode 87 sealed bytes.
    EXPECT_EQ(storage.size(), 118u);
    EXPECT_TRUE(storage.starts_with("01"));
    EXPECT_EQ(salt.size(), kSaltLength);
    EXPECT_TRUE(all_in(salt, kSaltAlphabet));
    // Opening the storage yields the hash made with the salt returned beside it, so the two values
    // only work as a pair.
    EXPECT_EQ(decode_encrypted_hash_storage(storage), hash_permanent_password("secret", salt));
    EXPECT_TRUE(Config::trusted_devices().empty());
    EXPECT_TRUE(Config::has_permanent_password());
    EXPECT_FALSE(Config::is_permanent_password_preset());
    Config file = Config::load();
    EXPECT_EQ(file.password, storage);
    EXPECT_EQ(file.salt, salt);
    // The plain password must not appear anywhere in the file.
    EXPECT_EQ(read_file(main_file()).find("secret"), std::string::npos);

    // The same password again: a fresh nonce, so a different storage, and devices forgotten.
    trust_one();
    ASSERT_TRUE(Config::put_permanent_password("secret"));
    auto [again, same_salt] = Config::permanent_password_storage_and_salt();
    EXPECT_EQ(again.size(), 118u);
    EXPECT_NE(again, storage);
    EXPECT_EQ(same_salt, salt);
    EXPECT_TRUE(Config::trusted_devices().empty());

    // The empty password removes it; the salt stays.
    trust_one();
    ASSERT_TRUE(Config::put_permanent_password(""));
    EXPECT_EQ(Config::permanent_password_storage_and_salt(),
              (std::pair<std::string, std::string>{"", salt}));
    EXPECT_EQ(Config::load().password, "");
    EXPECT_EQ(Config::load().salt, salt);
    EXPECT_TRUE(Config::trusted_devices().empty());
    EXPECT_FALSE(Config::has_permanent_password());
}

// With nothing stored there is nothing to remove: the call succeeds, but it saves nothing and
// keeps the trusted devices, unlike the removal of a real password.
TEST_F(PasswordTest, EmptyPasswordWithNothingStoredWritesNothing) {
    // The store writes its new device ID when it starts. Taking the text after that keeps this
    // write from looking like one made by the password call.
    std::string before = started();
    trust_one();
    // Read after the device was added, so that only the password call could still change it.
    std::string options_before = read_file(options_file());
    EXPECT_TRUE(Config::put_permanent_password(""));
    EXPECT_EQ(read_file(main_file()), before);
    EXPECT_EQ(read_file(options_file()), options_before);
    EXPECT_EQ(Config::trusted_devices().size(), 1u);
}

// The refusal shows in the return value alone: nothing is stored, the file stays as it was and no
// warning is logged.
TEST_F(PasswordTest, BuiltInSettingForbidsChanges) {
    insert_option(BUILTIN_OPTIONS, "disable-change-permanent-password", "Y");
    std::string before = started();
    log_.clear();
    EXPECT_FALSE(Config::put_permanent_password("secret"));
    EXPECT_EQ(Config::permanent_password_storage_and_salt().first, "");
    EXPECT_EQ(read_file(main_file()), before);
    EXPECT_TRUE(logged(log::Level::Warn).empty());
}

// A plain preset counts only without a salt, where an empty salt is the same as none. With a salt,
// the password must be a "00" text holding exactly 32 bytes.
TEST_F(PasswordTest, WhichPresetsCount) {
    std::string hashed = hash_preset("pw", "presalt");
    // One byte short of a hash, so the text is not accepted as one although its prefix and
    // encoding are right.
    std::string short_hash = "00" + ps::base64_encode(Bytes(31, 7));
    struct Case {
        const char* name;
        std::optional<std::string> password, salt;
        bool preset;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, false},
        {"plain", "pw", std::nullopt, true},
        {"plain, empty salt", "pw", "", true},
        {"empty password", "", "presalt", false},
        {"hash of 32 bytes", hashed, "presalt", true},
        {"hash of 31 bytes", short_hash, "presalt", false},
        {"salt with a plain password", "pw", "presalt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_config_stores_for_test();
        set_uuid(kMachineUuid);
        // An absent value leaves the key out of the map, which is a different case from an empty
        // string.
        if (c.password) insert_option(CUSTOM_CLIENT_OPTIONS, "password", *c.password);
        if (c.salt) insert_option(CUSTOM_CLIENT_OPTIONS, "salt", *c.salt);
        // The raw pair is returned whether or not it counts as a preset, with an absent value read
        // as empty.
        EXPECT_EQ(preset_permanent_password(),
                  (std::pair{c.password.value_or(""), c.salt.value_or("")}));
        EXPECT_EQ(has_preset_permanent_password(), c.preset);
        EXPECT_EQ(Config::is_permanent_password_preset(), c.preset);
        EXPECT_EQ(Config::has_permanent_password(), c.preset);
    }
}

TEST_F(PasswordTest, PresetPasswordIsAcceptedWithoutStoringWhileNothingIsStored) {
    struct Case {
        const char* name;
        std::string password, salt;
    } cases[] = {{"plain", "pw", ""}, {"hashed", hash_preset("pw", "presalt"), "presalt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_config_stores_for_test();
        set_uuid(kMachineUuid);
        // Removes the password saved by the case before. It would be loaded again, and the preset
        // applies only while nothing is stored.
        std::filesystem::remove_all(home_ + "/Library");
        insert_option(CUSTOM_CLIENT_OPTIONS, "password", c.password);
        if (!c.salt.empty()) insert_option(CUSTOM_CLIENT_OPTIONS, "salt", c.salt);
        std::string before = started();
        trust_one();
        // The text matches the preset, so the call succeeds without writing the file or forgetting
        // the trusted device.
        EXPECT_TRUE(Config::put_permanent_password("pw"));
        EXPECT_EQ(read_file(main_file()), before);
        EXPECT_EQ(Config::trusted_devices().size(), 1u);
        EXPECT_TRUE(Config::is_permanent_password_preset());

        // Another password is stored; from then on even the preset one is stored as a hash.
        EXPECT_TRUE(Config::put_permanent_password("other"));
        auto [storage, salt] = Config::permanent_password_storage_and_salt();
        EXPECT_EQ(decode_encrypted_hash_storage(storage), hash_permanent_password("other", salt));
        EXPECT_FALSE(Config::is_permanent_password_preset());
        EXPECT_TRUE(Config::put_permanent_password("pw"));
        storage = Config::permanent_password_storage_and_salt().first;
        EXPECT_EQ(decode_encrypted_hash_storage(storage), hash_permanent_password("pw", salt));
    }
}

// The first request makes the salt and saves it at once. Later requests return the same one, as a
// new salt would no longer fit a hash made with the old.
TEST_F(PasswordTest, SaltIsMadeOnceWhenFirstAskedFor) {
    started();
    std::string salt = Config::get_salt();
    EXPECT_EQ(salt.size(), kSaltLength);
    EXPECT_TRUE(all_in(salt, kSaltAlphabet));
    EXPECT_EQ(Config::load().salt, salt);
    EXPECT_EQ(Config::get_salt(), salt);
    EXPECT_EQ(Config::get_salt(), salt);
}

// A hash can be checked only with the salt it was made with, so put_salt refuses to replace that
// salt. If the salt is already empty there is nothing to lose, and the change goes through with a
// warning.
TEST_F(PasswordTest, SaltChangesOnlyWhileNoHashedPasswordDependsOnIt) {
    ASSERT_TRUE(Config::put_permanent_password("pw"));
    // Made under the same machine ID that stored_as sets, so this storage still opens after each
    // reset.
    const std::string hash = Config::permanent_password_storage_and_salt().first;
    const std::string hash_salt = Config::permanent_password_storage_and_salt().second;
    // A "00" text of 40 bytes is too long for a bare 32-byte hash and does not open as sealed text
    // either. The salt is then protected as if a hash were stored.
    std::string undecryptable = "00" + ps::base64_encode(Bytes(40, 9));
    const std::string refused = "Refusing to set salt because permanent password is hashed";
    const std::string warned = "Salt is empty but permanent password is hashed and salt is empty";
    struct Case {
        const char* name;
        std::string password, salt;
        bool changes;
        std::vector<std::string> errors, warnings;
    } cases[] = {
        {"no password", "", "old", true, {}, {}},
        {"plain password", "plain", "old", true, {}, {}},
        {"hash storage", hash, hash_salt, false, {refused}, {}},
        {"hash storage without its salt", hash, "", true, {}, {warned}},
        {"current form from another machine", foreign_hash_storage(), "old", false, {refused}, {}},
        {"current form from another machine, no salt",
         foreign_hash_storage(),
         "",
         true,
         {},
         {warned}},
        {"sealed text that does not open", undecryptable, "old", false, {refused}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stored_as(c.password, c.salt);
        Config::put_salt("newsalt");
        // After a refusal the old salt must still be in place, not an empty one.
        EXPECT_EQ(Config::get().salt, c.changes ? "newsalt" : c.salt);
        if (c.changes) {
            EXPECT_EQ(Config::load().salt, "newsalt");
        }
        EXPECT_EQ(logged(log::Level::Error, "zel_common::config"), c.errors);
        EXPECT_EQ(logged(log::Level::Warn, "zel_common::config"), c.warnings);
        log_.clear();
        Config::put_salt(Config::get().salt);  // the same salt: nothing at all
        EXPECT_TRUE(log_.records_for("zel_common::config").empty());
    }
}

// The storage cannot be opened here, so it is kept unchanged and still counts as a password. The
// salt check goes by its form and therefore treats it as a hash.
TEST_F(PasswordTest, StorageFromAnotherMachineCountsAsPlainForUseButHashedForTheSalt) {
    stored_as(foreign_hash_storage(), "old");
    EXPECT_EQ(Config::get().password, foreign_hash_storage());
    EXPECT_TRUE(Config::has_permanent_password());
    Config::put_salt("new");
    EXPECT_EQ(Config::get().salt, "old");
}

TEST_F(PasswordTest, RandomStringTakesEachValueModuloTheAlphabet) {
    set_random_source_for_test(
        []() -> std::uint64_t { return std::numeric_limits<std::uint64_t>::max(); });
    EXPECT_EQ(random_string(3, kSaltAlphabet), "zzz");  // 2^64-1 mod 32 = 31
    EXPECT_EQ(random_string(2, kDigitAlphabet), "55");  // 2^64-1 mod 10 = 5
    EXPECT_EQ(random_string(0, kDigitAlphabet), "");
    // Static, so that the lambda can use the counter without capturing it.
    static std::atomic<std::uint64_t> next{0};
    // The draws are 30, 31, 32 and 33, which modulo 32 give the indexes 30, 31, 0 and 1, hence
    // "yz23".
    next = 30;
    set_random_source_for_test([]() -> std::uint64_t { return next++; });
    EXPECT_EQ(random_string(4, kSaltAlphabet), "yz23");
}

// Only the exact texts "6", "8" and "10" choose a length, and anything else gives 6. So "08" is
// not read as 8, nor "10 " as 10.
TEST_F(PasswordTest, OneTimePasswordLengthAndAlphabetFollowTheOptions) {
    struct Case {
        std::optional<std::string> length;
        std::size_t expected;
    } cases[] = {{std::nullopt, 6}, {"", 6},   {"6", 6},   {"8", 8},
                 {"10", 10},        {"08", 6}, {"10 ", 6}, {"12", 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length.value_or("<absent>"));
        // An absent length is put as an empty value, which removes the entry, so the first two
        // cases both run with the option unset.
        Config::put_option("temporary-password-length", c.length.value_or(""));
        for (const char* numeric : {"", "N", "Y"}) {
            Config::put_option("allow-numeric-one-time-password", numeric);
            // One random draw could miss a wrong character by luck, so each setting is tried
            // repeatedly.
            for (int i = 0; i < 20; ++i) {
                std::string otp = generate_one_time_password();
                EXPECT_EQ(otp.size(), c.expected);
                if (std::string_view(numeric) == "Y") {
                    EXPECT_TRUE(all_in(otp, kDigitAlphabet)) << otp;
                } else {
                    EXPECT_TRUE(all_in(otp, kSaltAlphabet)) << otp;
                    // The salt alphabet leaves out 0, 1, l and o, so none of them may turn up
                    // here.
                    EXPECT_EQ(otp.find_first_of("01lo"), std::string::npos) << otp;
                }
            }
        }
    }
}

TEST_F(PasswordTest, OneTimePasswordIsMadeOnFirstUseAndChangesOnlyOnRefresh) {
    static std::atomic<std::uint64_t> next{0};
    // The counter makes the digits predictable: the first six draws, 0 to 5, give "012345". The
    // refresh draws 6 to 11, which modulo 10 give "678901".
    next = 0;
    set_random_source_for_test([]() -> std::uint64_t { return next++; });
    Config::put_option("allow-numeric-one-time-password", "Y");
    EXPECT_EQ(one_time_password(), "012345");
    // The second call draws no new numbers; otherwise it would return "678901".
    EXPECT_EQ(one_time_password(), "012345");
    refresh_one_time_password();
    EXPECT_EQ(one_time_password(), "678901");
    // The one-time password is not saved with the options.
    EXPECT_EQ(read_file(options_file()).find("678901"), std::string::npos);
}

// All three texts must match to the letter: "Password" or "y" is enough to turn the result off,
// and so is a method that allows both kinds of password.
TEST_F(PasswordTest, HideCmNeedsAllThreeExactValues) {
    struct Case {
        const char *approve, *verification, *allow;
        bool enabled;
    } cases[] = {
        {"password", "use-permanent-password", "Y", true},
        {"Password", "use-permanent-password", "Y", false},
        {"password", "use-temporary-password", "Y", false},
        {"password", "use-both-passwords", "Y", false},
        {"password", "use-permanent-password", "N", false},
        {"password", "use-permanent-password", "y", false},
        {"", "", "", false},
    };
    for (const auto& c : cases) {
        Config::put_option("approve-mode", c.approve);
        Config::put_option("verification-method", c.verification);
        Config::put_option("allow-hide-cm", c.allow);
        EXPECT_EQ(hide_cm_enabled(), c.enabled)
            << c.approve << " / " << c.verification << " / " << c.allow;
    }
}

TEST_F(PasswordTest, UnlockPinIsStoredSealedAndTheBuiltInSettingHidesIt) {
    Config::put_unlock_pin("2468");
    EXPECT_EQ(Config::unlock_pin(), "2468");
    // Reads the file itself and opens the sealed text, which shows that the PIN was saved and not
    // just held in memory.
    EXPECT_EQ(ps::decrypt_stored_text(Config2::load().unlock_pin).text, "2468");
    EXPECT_EQ(read_file(options_file()).find("2468"), std::string::npos);
    std::filesystem::remove(options_file());
    Config::put_unlock_pin("2468");  // unchanged: not written
    EXPECT_FALSE(exists(options_file()));

    insert_option(BUILTIN_OPTIONS, "disable-unlock-pin", "Y");
    // The switch hides the PIN from this call but does not delete it, as the record below still
    // holds "2468".
    EXPECT_EQ(Config::unlock_pin(), "");
    // Ignored while the switch is on: neither the record nor the file changes.
    Config::put_unlock_pin("1357");
    EXPECT_EQ(Config2::get().unlock_pin, "2468");
    EXPECT_FALSE(exists(options_file()));

    Config2 synced = Config2::get();  // a whole record from a user-side process still counts
    synced.unlock_pin = "9999";
    ASSERT_TRUE(Config2::put(synced));
    EXPECT_EQ(Config2::get().unlock_pin, "9999");
    // The new PIN is in the record, but reading it through Config is still blocked by the switch.
    EXPECT_EQ(Config::unlock_pin(), "");
}

}  // namespace
}  // namespace zel_common::config::testing
