/*
 * Checks which of the forced, stored and default values a general option yields, and which values
 * a put keeps. The fixture fills the forced and default maps first, and the tests then put values
 * through Config and look at what Config2 holds. Reading the stored map directly shows an entry
 * vanish even though the lookup still answers with a forced or default value. The last tests cover
 * the built-in switches and the map functions that general and local options share.
 */
#include "zel_common/config/options.hpp"
#include "support/config_fixture.hpp"
#include "zel_common/config/config2.hpp"

namespace zel_common::config::testing {
namespace {

// Sets up one key for each situation: `d` has only a default, `both` has a default and a forced
// value, and `forced-empty` is forced to the empty string.
class OptionsTest : public ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        insert_option(DEFAULT_OPTIONS, "d", "dv");
        insert_option(DEFAULT_OPTIONS, "both", "default");
        insert_option(DEFAULT_OPTIONS, "forced-empty", "default");
        insert_option(OVERRIDE_OPTIONS, "both", "forced");
        insert_option(OVERRIDE_OPTIONS, "forced-empty", "");
    }
    // Removes the file so that a store shows up as its reappearance.
    void forget_file() { std::filesystem::remove(options_file()); }
    bool written() { return exists(options_file()); }
    OptionMap stored() { return Config2::get().options; }
};

TEST_F(OptionsTest, ForcedThenStoredThenDefault) {
    Config2 r;
    // The whole record is put at once because put_option would drop the entries for the two forced
    // keys.
    r.options = {{"both", "stored"}, {"forced-empty", "stored"}, {"s", "sv"}, {"d", "stored-d"}};
    Config2::put(r);
    EXPECT_EQ(Config::option("both"), "forced");
    // A forced empty string still wins over "stored": what counts is that the entry exists, not
    // that it has content.
    EXPECT_EQ(Config::option("forced-empty"), "");
    EXPECT_EQ(Config::option("s"), "sv");
    EXPECT_EQ(Config::option("d"), "stored-d");
    EXPECT_EQ(Config::option("nowhere"), "");
    EXPECT_EQ(Config::get_option("both"), "forced");
    for (const auto& [k, v] : Config::options()) EXPECT_EQ(Config::option(k), v) << k;
    // `both`, `forced-empty`, `s` and `d`: a key found in several maps appears once in the merged
    // result.
    EXPECT_EQ(Config::options().size(), 4u);
}

TEST_F(OptionsTest, PutOptionSavingRules) {
    Config::put_option("k", "v");
    EXPECT_EQ(stored(), (OptionMap{{"k", "v"}}));
    forget_file();
    Config::put_option("k", "v");  // already stored
    EXPECT_FALSE(written());

    Config::put_option("d", "mine");
    EXPECT_EQ(Config::option("d"), "mine");
    Config::put_option("d", "dv");  // the default removes the stored entry
    EXPECT_FALSE(stored().contains("d"));
    forget_file();
    Config::put_option("d", "dv");  // nothing stored: nothing written
    EXPECT_FALSE(written());

    Config2 r = Config2::get();
    // Plants an entry under a forced key, so that the next call has something to remove.
    r.options["both"] = "stored";
    Config2::put(r);
    Config::set_option("both", "new");  // forced: the stored entry goes
    EXPECT_FALSE(stored().contains("both"));
    EXPECT_EQ(Config::option("both"), "forced");

    Config::put_option("d", "mine");
    Config::put_option("d", "");  // empty: removed, reads its default
    EXPECT_FALSE(stored().contains("d"));
    EXPECT_EQ(Config::option("d"), "dv");
}

// The given map replaces the stored one after filtering. `both` is dropped as forced and `d` as
// equal to its default, while `k` and `gone` stay.
TEST_F(OptionsTest, PutOptionsFiltersAndReplacesTheWholeMap) {
    Config::put_options({{"k", "v"}, {"both", "x"}, {"d", "dv"}, {"gone", "1"}});
    EXPECT_EQ(stored(), (OptionMap{{"k", "v"}, {"gone", "1"}}));
    forget_file();
    // Filtering takes out `both`, and what is left equals the stored map, so there is no write.
    Config::put_options({{"k", "v"}, {"gone", "1"}, {"both", "y"}});
    EXPECT_FALSE(written());
    // Unlike put_option, an empty value here does not remove the entry. It is stored and hides the
    // default "dv", and `gone` is removed because the new map lacks it.
    Config::put_options({{"k", "v"}, {"d", ""}});  // an allowed empty value is stored
    EXPECT_EQ(stored(), (OptionMap{{"k", "v"}, {"d", ""}}));
    EXPECT_EQ(Config::option("d"), "");
}

TEST_F(OptionsTest, BuiltInSwitchesReadOnlyTheBuiltInMapAndOnlyTheExactLetter) {
    for (const char* value : {"n", "No", "", "NN"}) {
        insert_option(BUILTIN_OPTIONS, "register-device", value);
        EXPECT_FALSE(no_register_device()) << value;
    }
    insert_option(BUILTIN_OPTIONS, "register-device", "N");
    EXPECT_TRUE(no_register_device());
    // Set as a general option, the switch has no effect, since only the built-in map is asked.
    Config::put_option("disable-unlock-pin", "Y");
    EXPECT_FALSE(is_disable_unlock_pin());
    insert_option(BUILTIN_OPTIONS, "disable-unlock-pin", "y");
    EXPECT_FALSE(is_disable_unlock_pin());
    insert_option(BUILTIN_OPTIONS, "disable-unlock-pin", "Y");
    EXPECT_TRUE(is_disable_unlock_pin());
    EXPECT_FALSE(is_disable_change_permanent_password());
    insert_option(BUILTIN_OPTIONS, "disable-change-permanent-password", "Y");
    EXPECT_TRUE(is_disable_change_permanent_password());
}

TEST_F(OptionsTest, MapSeamReadsBack) {
    ProcessStore<OptionMap>* maps[] = {&OVERRIDE_OPTIONS,         &DEFAULT_OPTIONS,
                                       &OVERRIDE_LOCAL_OPTIONS,   &DEFAULT_LOCAL_OPTIONS,
                                       &OVERRIDE_DISPLAY_OPTIONS, &DEFAULT_DISPLAY_OPTIONS,
                                       &BUILTIN_OPTIONS,          &CUSTOM_CLIENT_OPTIONS};
    for (auto* map : maps) insert_option(*map, "seam", "1");
    for (auto* map : maps) {
        EXPECT_EQ(read_option(*map, "seam"), "1");
        EXPECT_EQ(option_map_copy(*map).at("seam"), "1");
    }
    // An absent key gives no value at all, which a caller can tell from an entry holding an empty
    // string.
    EXPECT_EQ(read_option(CUSTOM_CLIENT_OPTIONS, "absent"), std::nullopt);
    // lookup_option takes the stored entries as an argument, so a plain local map serves and no
    // settings file is involved.
    OptionMap stored_local{{"x", "stored"}};
    insert_option(OVERRIDE_LOCAL_OPTIONS, "seam", "forced");
    EXPECT_EQ(lookup_option(OVERRIDE_LOCAL_OPTIONS, stored_local, DEFAULT_LOCAL_OPTIONS, "seam"),
              "forced");
    EXPECT_EQ(lookup_option(OVERRIDE_LOCAL_OPTIONS, stored_local, DEFAULT_LOCAL_OPTIONS, "x"),
              "stored");
    // "z" differs from the default "1" and would be storable, but the key is forced, and that
    // alone rules it out.
    EXPECT_FALSE(option_may_be_stored(OVERRIDE_LOCAL_OPTIONS, "seam", DEFAULT_LOCAL_OPTIONS, "z"));
}

}  // namespace
}  // namespace zel_common::config::testing
