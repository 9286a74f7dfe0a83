/*
 * Feeds base64 texts of JSON to the custom client config code and checks what ends up in the
 * process-wide config stores: the app name and the option maps. A text passes through two stages,
 * decoding and then parsing, and each logs its own failure message, so the captured log shows how
 * far a bad text got. Reading from a file adds a stage in front, with a third message. The stores
 * outlive a single test, so they are reset around each one, and again inside a test wherever a
 * later check needs the defaults back.
 */
#include "common/custom_client.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/service_fixture.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log_capture.hpp"

namespace lumavane::common {
namespace {

namespace cfg = zel_common::config;
namespace fs = std::filesystem;
using lumavane::testing::base64;

class CustomClientTest : public ::testing::Test {
  protected:
    // Resetting on both sides shields a test from values left by earlier ones and keeps its own
    // from reaching the next.
    void SetUp() override { cfg::reset_config_stores_for_test(); }
    void TearDown() override { cfg::reset_config_stores_for_test(); }
    static cfg::OptionMap map(cfg::ProcessStore<cfg::OptionMap>& m) {
        return cfg::option_map_copy(m);
    }
    zel_common::log::CaptureSink capture_;
};

// The message tells the stages apart: an empty text decodes to nothing and fails only as JSON,
// while broken padding or an inner line break already fails as base64.
TEST_F(CustomClientTest, FailuresAreReportedAndChangeNothing) {
    // The JSON is 22 bytes, so its base64 is 32 characters ending in two padding signs; cutting
    // one off leaves the padding incomplete.
    const std::string good = base64("{\"app-name\":\"Renamed\"}");
    struct Case {
        std::string text;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"", "Failed to parse custom client config"},
             {good.substr(0, good.size() - 1), "Failed to decode custom client config"},
             {good.substr(0, 8) + "\n" + good.substr(8), "Failed to decode custom client config"},
             {base64("[1,2]"), "Failed to parse custom client config"},
             {base64("{\"a\":\"b\"} x"), "Failed to parse custom client config"},
             {base64("{\"a\":\"b\",}"), "Failed to parse custom client config"},
             {base64("{\"a\":\"\xff\"}"), "Failed to parse custom client config"},
             {"QQ==", "Failed to parse custom client config"},
             {"QR==", "Failed to decode custom client config"},  // stray trailing bits
         }) {
        // The sink keeps records across rounds, so without this a message from an earlier case
        // would satisfy the check below.
        capture_.clear();
        apply_custom_client_config(c.text);
        EXPECT_TRUE(capture_.contains(c.message)) << c.text;
        // Two of the cases are damaged copies of a text that renames the app, so a partly applied
        // config would show up here as Renamed.
        EXPECT_EQ(cfg::app_name(), "Lumavane") << c.text;
        EXPECT_TRUE(map(cfg::CUSTOM_CLIENT_OPTIONS).empty());
    }
}

TEST_F(CustomClientTest, AppNameAndTopLevelStrings) {
    // Only string values are kept: the object and the number are dropped without spoiling the
    // rest, and app-name sets the name instead of becoming an option.
    apply_custom_client_config(
        base64("{\"app-name\":\"Acme "
               "Remote\",\"salt\":\"s1\",\"password\":\"p\",\"obj\":{\"a\":\"b\"},\"n\":3}"));
    EXPECT_EQ(cfg::app_name(), "Acme Remote");
    EXPECT_EQ(map(cfg::CUSTOM_CLIENT_OPTIONS), (cfg::OptionMap{{"password", "p"}, {"salt", "s1"}}));

    // A name that would move paths is not taken; neither is one of another type.
    for (std::string bad :
         {"\"\"", "\"../x\"", "\".\"", "\"..\"", "\"a/b\"", "\"a\\u0000b\"", "7"}) {
        // The first round would otherwise still see Acme Remote and the two options stored above.
        cfg::reset_config_stores_for_test();
        // Each value is spliced in as raw JSON, so it brings its own quotes; the bare 7 is thereby
        // a number, and the escaped zero becomes a NUL only when parsed.
        apply_custom_client_config(base64("{\"app-name\":" + bad + "}"));
        EXPECT_EQ(cfg::app_name(), "Lumavane") << bad;
        EXPECT_TRUE(map(cfg::CUSTOM_CLIENT_OPTIONS).empty()) << bad;
    }
}

TEST_F(CustomClientTest, SettingsReachTheirFamiliesMaps) {
    // The key default-settings appears twice, and only the second copy has view_only, so its Z in
    // the maps proves that the repeated key took effect. The boolean enable-audio is there to be
    // skipped.
    apply_custom_client_config(base64(R"({
        "default-settings": {"view-only": "Y", "touch-mode": "Y", "enable-audio": true,
                             "theme": "dark", "allow-websocket": "N", "hide-tray": "N",
                             "hideAbTagsPanel": "Y", "zoom-cursor": "Y"},
        "override-settings": {"hide-tray": "Y", "brand-new-key": "v", "allow_auto_update": "N"},
        "default-settings": {"view-only": "Y", "touch-mode": "Y", "enable-audio": true,
                             "theme": "dark", "allow-websocket": "N", "hide-tray": "N",
                             "hideAbTagsPanel": "Y", "zoom-cursor": "Y", "view_only": "Z"}
    })"));
    // Known keys such as touch-mode land in one family's map. The underscore spelling view_only is
    // expected in every family under both spellings, which is why view-only ends as Z here and
    // also appears in the maps below.
    EXPECT_EQ(
        map(cfg::DEFAULT_DISPLAY_OPTIONS),
        (cfg::OptionMap{
            {"touch-mode", "Y"}, {"view-only", "Z"}, {"view_only", "Z"}, {"zoom-cursor", "Y"}}));
    EXPECT_EQ(
        map(cfg::DEFAULT_LOCAL_OPTIONS),
        (cfg::OptionMap{
            {"hideAbTagsPanel", "Y"}, {"theme", "dark"}, {"view-only", "Z"}, {"view_only", "Z"}}));
    EXPECT_EQ(map(cfg::DEFAULT_OPTIONS),
              (cfg::OptionMap{{"allow-websocket", "N"}, {"view-only", "Z"}, {"view_only", "Z"}}));
    // An unrecognised override is stored under its dashed and underscored spellings, whichever one
    // was given. The known hide-tray is absent because it belongs to the builtin options.
    EXPECT_EQ(map(cfg::OVERRIDE_OPTIONS), (cfg::OptionMap{{"allow-auto-update", "N"},
                                                          {"brand-new-key", "v"},
                                                          {"brand_new_key", "v"},
                                                          {"allow_auto_update", "N"}}));
    EXPECT_EQ(map(cfg::OVERRIDE_DISPLAY_OPTIONS), (cfg::OptionMap{{"allow-auto-update", "N"},
                                                                  {"allow_auto_update", "N"},
                                                                  {"brand-new-key", "v"},
                                                                  {"brand_new_key", "v"}}));
    const auto builtin = map(cfg::BUILTIN_OPTIONS);
    // The defaults say N and the overrides say Y for this key, and the override wins.
    EXPECT_EQ(builtin.at("hide-tray"), "Y");
    EXPECT_EQ(builtin.at("view_only"), "Z");
    EXPECT_EQ(builtin.count("enable-audio"), 0u);
    EXPECT_TRUE(map(cfg::CUSTOM_CLIENT_OPTIONS).empty());
    EXPECT_FALSE(capture_.contains("Failed to parse custom client config"));
}

TEST_F(CustomClientTest, FileBesideTheBundleIsFoundAndTrimmed) {
    // The path is derived from the executable's path as text alone: nothing has to exist, and the
    // parent step stays unresolved.
    EXPECT_EQ(custom_client_config_path("/Applications/X.app/Contents/MacOS/service"),
              "/Applications/X.app/Contents/MacOS/../Resources/custom_.txt");
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/custom-client-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string path = dir + "/custom_.txt";
    read_custom_client_config_at(path);  // missing: silent
    EXPECT_TRUE(capture_.records().empty());
    // The temporary stream closes at the end of the statement, which flushes the file before it is
    // read. The settings value is a string, not an object, and is passed over without a log line.
    std::ofstream(path) << "\n\n  "
                        << base64("{\"app-name\":\"Trimmed\",\"default-settings\":\"x\"}") << " \n";
    read_custom_client_config_at(path);
    EXPECT_EQ(cfg::app_name(), "Trimmed");
    EXPECT_TRUE(capture_.records().empty());
    cfg::reset_config_stores_for_test();
    // These bytes are not valid UTF-8, so the file fails while being read as text, before base64
    // is tried.
    std::ofstream(path, std::ios::trunc) << "\xff\xfe";
    read_custom_client_config_at(path);
    EXPECT_TRUE(capture_.contains("Failed to read custom client config"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace lumavane::common
