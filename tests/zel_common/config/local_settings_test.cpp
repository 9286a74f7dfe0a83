/*
 * Checks how local settings are read from their own file, looked up and saved again. A test either
 * writes the file and reads it back, or calls put_option and compares the process-wide store with
 * a fresh load from disk. The store loads the file on first use, so a test writes its text before
 * the first lookup or put, or else resets the stores. Whether a call saved anything is seen by
 * deleting the file and looking for its return. Forced and default values sit in separate maps
 * that are consulted at lookup and when deciding what to save.
 */
#include "zel_common/config/local_settings.hpp"

#include "support/config_fixture.hpp"
#include "zel_common/config/options.hpp"

namespace zel_common::config::testing {
namespace {

// Gives a test both places where a setting lives, the file and the store in memory, so that a
// change kept in memory can be told from one that reached the disk.
class LocalSettingsTest : public ConfigTest {
  protected:
    std::string local_file() const { return Config::file_path("_local"); }
    // Returns the store's own entries, without forced or default values. A removed entry is
    // missing here even when option() still answers with a default.
    static OptionMap stored() { return LOCAL_SETTINGS_STORE.copy().options; }
    // Removes the file so that a store shows up as its reappearance.
    void forget_file() { std::filesystem::remove(local_file()); }
    bool written() const { return exists(local_file()); }
};

// A missing file is a normal state: it logs no error, and neither load() nor a lookup creates the
// file.
TEST_F(LocalSettingsTest, NoFileGivesDefaultsSilently) {
    EXPECT_EQ(LocalSettings::load(), LocalSettings{});
    EXPECT_EQ(LocalSettings::option("lang"), "");
    EXPECT_FALSE(written());
    EXPECT_TRUE(logged(log::Level::Error).empty());
}

// A field of the wrong type or shape falls back to its default alone, with its neighbours kept and
// no error logged. Text that is not valid TOML, such as a key given twice, costs the whole record
// and logs one error.
TEST_F(LocalSettingsTest, FieldsAreReadOneByOne) {
    // This text ends outside any table, so a case can append more top-level keys. After a header
    // such as `[options]` they would belong to that table, which is why some cases use inline
    // tables.
    const std::string good =
        "remote_id = \"42\"\nkb_layout_type = \"ISO\"\nsize = [1, -2, 3, 4]\n"
        "fav = [\"a\", \"b\"]\n";
    // The record read when nothing is wrong. Every case starts from a copy and changes just the
    // fields its text spoils.
    LocalSettings full;
    full.remote_id = "42";
    full.kb_layout_type = "ISO";
    full.size = {1, -2, 3, 4};
    full.fav = {"a", "b"};
    full.options = {{"lang", "de"}};
    full.ui_flutter = {{"w", "1"}};
    struct Case {
        const char* name;
        std::string toml;
        std::function<void(LocalSettings&)> expect;  // changes `full` into what is read
        bool error = false;
    } cases[] = {
        {"all fields", good + "[options]\nlang = \"de\"\n[ui_flutter]\nw = \"1\"\n",
         [](LocalSettings&) {}},
        {"inline tables", good + "options = { lang = \"de\" }\nui_flutter = { w = \"1\" }\n",
         [](LocalSettings&) {}},
        {"size of three",
         "remote_id = \"42\"\nkb_layout_type = \"ISO\"\nsize = [1, 2, 3]\nfav = [\"a\", \"b\"]\n"
         "options = { lang = \"de\" }\nui_flutter = { w = \"1\" }\n",
         [](LocalSettings& s) { s.size = {}; }},
        {"size of five",
         "remote_id = \"42\"\nkb_layout_type = \"ISO\"\nsize = [1, 2, 3, 4, 5]\n"
         "fav = [\"a\", \"b\"]\noptions = { lang = \"de\" }\nui_flutter = { w = \"1\" }\n",
         [](LocalSettings& s) { s.size = {}; }},
        {"size above 32 bits",
         "remote_id = \"42\"\nkb_layout_type = \"ISO\"\nsize = [1, 2, 3, 2147483648]\n"
         "fav = [\"a\", \"b\"]\noptions = { lang = \"de\" }\nui_flutter = { w = \"1\" }\n",
         [](LocalSettings& s) { s.size = {}; }},
        {"fav holding a number",
         "remote_id = \"42\"\nkb_layout_type = \"ISO\"\nsize = [1, -2, 3, 4]\nfav = [\"a\", 2]\n"
         "options = { lang = \"de\" }\nui_flutter = { w = \"1\" }\n",
         [](LocalSettings& s) { s.fav = {}; }},
        {"option that is not a string",
         good + "options = { lang = \"de\", n = 1 }\n"
                "ui_flutter = { w = \"1\" }\n",
         [](LocalSettings& s) { s.options = {}; }},
        {"wrong types",
         "remote_id = 42\nkb_layout_type = true\nsize = \"big\"\nfav = \"a\"\n"
         "options = \"x\"\nui_flutter = [1]\n",
         [](LocalSettings& s) { s = {}; }},
        {"unknown key",
         good + "other = 1\noptions = { lang = \"de\" }\nui_flutter = { w = \"1\" }\n",
         [](LocalSettings&) {}},
        {"key given twice", good + "remote_id = \"43\"\n", [](LocalSettings& s) { s = {}; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(local_file(), c.toml);
        // An error logged by the case before would otherwise be counted here.
        log_.clear();
        LocalSettings expected = full;
        c.expect(expected);
        // load() reads the file anew instead of using the store, so the cases need no reset
        // between them.
        EXPECT_EQ(LocalSettings::load(), expected);
        auto errors = logged(log::Level::Error);
        if (c.error) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors[0].starts_with("Failed to load config '" + local_file() + "': "))
                << errors[0];
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

// A save writes the known fields of the record instead of editing the old text. So `zzz`
// disappears, the quoted key comes back bare, and the new options table lands before ui_flutter.
TEST_F(LocalSettingsTest, StoreWritesTheFieldsInOrderAndDropsUnknownKeys) {
    // Must be in place before put_option: that call loads the store, and the fields loaded here
    // are the ones written back.
    write_file(local_file(),
               "zzz = \"gone\"\nremote_id = \"42\"\nkb_layout_type = \"ISO\"\nsize = [1, 2, 3, 4]\n"
               "fav = [\"x y\"]\n[ui_flutter]\n\"peer-sorting\" = \"Remote ID\"\n");
    LocalSettings::put_option("theme", "dark");
    std::string text = read_file(local_file());
    EXPECT_EQ(text,
              "remote_id = \"42\"\nkb_layout_type = \"ISO\"\nsize = [1, 2, 3, 4]\n"
              "fav = [\"x y\"]\n\n[options]\ntheme = \"dark\"\n\n[ui_flutter]\n"
              "peer-sorting = \"Remote ID\"\n");
    // Only the owner may read or write the file.
    EXPECT_EQ(mode_of(local_file()), 0600u);
    LocalSettings back = LocalSettings::load();
    EXPECT_EQ(back, LOCAL_SETTINGS_STORE.copy());
}

TEST_F(LocalSettingsTest, FailedStoreIsLoggedAndTheChangeStaysInMemory) {
    EXPECT_EQ(LocalSettings::option("theme"), "");  // loaded while the home is sound
    // A regular file stands where a directory is needed. Creating a directory beneath it fails
    // whatever rights the user has, so the test also holds when run as root.
    write_file(home_ + "/blocker", "x");
    ::setenv("HOME", (home_ + "/blocker").c_str(), 1);
    // The save fails, yet the new value is not rolled back, so the running process keeps using it.
    LocalSettings::put_option("theme", "dark");
    EXPECT_EQ(LocalSettings::option("theme"), "dark");
    EXPECT_EQ(
        logged(log::Level::Error),
        (std::vector<std::string>{"Failed to store _local config: Failed to create directory"}));
    EXPECT_EQ(read_file(home_ + "/blocker"), "x");
}

TEST_F(LocalSettingsTest, LookupIsForcedThenStoredThenDefault) {
    // This key ends up in all three maps, as F, S and D, so the answer shows which map wins.
    insert_option(OVERRIDE_LOCAL_OPTIONS, "forced", "F");
    insert_option(DEFAULT_LOCAL_OPTIONS, "forced", "D");
    insert_option(DEFAULT_LOCAL_OPTIONS, "defaulted", "D");
    write_file(local_file(), "[options]\nforced = \"S\"\ndefaulted = \"S\"\nplain = \"S\"\n");
    EXPECT_EQ(LocalSettings::option("forced"), "F");
    EXPECT_EQ(LocalSettings::option("defaulted"), "S");
    EXPECT_EQ(LocalSettings::option("plain"), "S");
    EXPECT_EQ(LocalSettings::option("absent"), "");
    // The store is already loaded, but the new default counts at once: defaults are consulted at
    // each lookup, not merged in at load.
    insert_option(DEFAULT_LOCAL_OPTIONS, "absent", "D");
    EXPECT_EQ(LocalSettings::option("absent"), "D");
    // General options are another map.
    insert_option(OVERRIDE_OPTIONS, "plain", "general");
    EXPECT_EQ(LocalSettings::option("plain"), "S");
}

// A put saves only if it changes the stored map. An empty value, the default value or a forced key
// removes the entry, and with no entry to remove nothing is written.
TEST_F(LocalSettingsTest, PutOptionSavingRules) {
    insert_option(OVERRIDE_LOCAL_OPTIONS, "forced", "F");
    insert_option(DEFAULT_LOCAL_OPTIONS, "d", "dv");

    LocalSettings::put_option("k", "v");
    EXPECT_EQ(stored(), (OptionMap{{"k", "v"}}));
    EXPECT_EQ(LocalSettings::load().options, stored());
    forget_file();
    LocalSettings::put_option("k", "v");  // unchanged
    EXPECT_FALSE(written());
    LocalSettings::put_option("absent", "");  // nothing to remove
    EXPECT_FALSE(written());
    LocalSettings::put_option("k", "");  // removed
    EXPECT_TRUE(written());
    EXPECT_EQ(stored(), OptionMap{});

    // Stored because it differs from the default "dv". Putting "dv" next drops the entry, and the
    // key follows its default again.
    LocalSettings::put_option("d", "mine");
    LocalSettings::put_option("d", "dv");  // the default removes the stored entry
    EXPECT_FALSE(stored().contains("d"));
    EXPECT_EQ(LocalSettings::option("d"), "dv");
    forget_file();
    LocalSettings::put_option("d", "dv");
    EXPECT_FALSE(written());

    // The file changes behind the store's back, so the stores are reset to have it loaded again.
    // The machine ID and the forced entry are then set up anew.
    write_file(local_file(), "[options]\nforced = \"S\"\n");
    reset_config_stores_for_test();
    set_uuid(kMachineUuid);
    insert_option(OVERRIDE_LOCAL_OPTIONS, "forced", "F");
    LocalSettings::put_option("forced", "new");  // forced: the stored entry goes
    EXPECT_FALSE(stored().contains("forced"));
    EXPECT_FALSE(LocalSettings::load().options.contains("forced"));
    EXPECT_EQ(LocalSettings::option("forced"), "F");
    forget_file();
    // The stored entry went with the first call, so this one has nothing to remove and does not
    // save.
    LocalSettings::put_option("forced", "new");
    EXPECT_FALSE(written());
}

// For `lang` the value "default" is kept as an empty entry instead of being removed, and it is
// saved even when that entry is already there.
TEST_F(LocalSettingsTest, LangDefaultIsStoredAsEmptyOnEveryCall) {
    insert_option(DEFAULT_LOCAL_OPTIONS, "lang", "fr");
    LocalSettings::put_option("lang", "de");
    LocalSettings::put_option("lang", "default");
    EXPECT_EQ(stored(), (OptionMap{{"lang", ""}}));
    // The empty entry hides the default "fr". Had the entry been removed, this would read "fr".
    EXPECT_EQ(LocalSettings::option("lang"), "");
    EXPECT_EQ(LocalSettings::load().options, (OptionMap{{"lang", ""}}));
    forget_file();
    LocalSettings::put_option("lang", "default");
    EXPECT_TRUE(written());

    // When "default" is the default itself, the entry is removed instead.
    reset_config_stores_for_test();
    set_uuid(kMachineUuid);
    insert_option(DEFAULT_LOCAL_OPTIONS, "lang", "default");
    LocalSettings::put_option("lang", "default");
    EXPECT_FALSE(stored().contains("lang"));
    EXPECT_EQ(LocalSettings::option("lang"), "default");
}

// The aliases "pt" and "br" match exactly, so "PT" and "br " pass through unchanged. The punch and
// webrtc keys read "N" when unset with an own server; a stored value wins over that.
TEST_F(LocalSettingsTest, ComputedDefaults) {
    struct Case {
        const char* name;
        std::string custom_server;  // "" is the built-in public server
        std::string key, stored, expected;
    } cases[] = {
        {"lang pt", "", "lang", "pt", "pt-br"},
        {"lang br", "", "lang", "br", "pt-br"},
        {"lang pt-br", "", "lang", "pt-br", "pt-br"},
        {"lang PT", "", "lang", "PT", "PT"},
        {"lang br and a space", "", "lang", "br ", "br "},
        {"udp punch, public server", "", "enable-udp-punch", "", ""},
        {"udp punch, public custom server", "rs-sg.lumavane.com", "enable-udp-punch", "", ""},
        {"udp punch, own server", "10.0.0.5:21116", "enable-udp-punch", "", "N"},
        {"webrtc, own server", "rs.example.org", "enable-webrtc", "", "N"},
        {"ipv6 punch, own server", "rs.example.org", "enable-ipv6-punch", "", "N"},
        {"stored Y, own server", "rs.example.org", "enable-udp-punch", "Y", "Y"},
        {"stored Y, public server", "", "enable-udp-punch", "Y", "Y"},
        {"other key, own server", "rs.example.org", "enable-other", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config::put_option("custom-rendezvous-server", c.custom_server);
        // An empty value stores no entry, so those cases run with the key unset.
        LocalSettings::put_option(c.key, c.stored);
        EXPECT_EQ(get_local_option_with_default(c.key), c.expected);
        // Removes the entry so that it cannot reach a later case with the same key.
        LocalSettings::put_option(c.key, "");
    }
}

}  // namespace
}  // namespace zel_common::config::testing
