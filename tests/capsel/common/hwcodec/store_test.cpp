/*
 * Follows a codec record through `set_hwcodec_config`: the text is parsed, the result is published
 * in memory for `get_hwcodec_config`, and its pretty JSON goes into a TOML file under the key
 * `config`. Only a set in this process counts as set; a file left from earlier does not. Neither
 * unreadable text nor a failed file write stops the publishing.
 */
#include <gtest/gtest.h>

#include "capsel/hwcodec.hpp"
#include "support/config_fixture.hpp"
#include "zel_common/config/toml.hpp"

namespace capsel {
namespace {

using zel_common::config::Config;
using zel_common::log::Level;

class HwCodecStore : public zel_common::config::testing::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // The record belongs to the process, so without this one set by an earlier test would
        // still count.
        reset_hwcodec_for_test();
    }
    void TearDown() override {
        reset_hwcodec_for_test();
        ConfigTest::TearDown();
    }
    std::string codec_file() const { return Config::file_path("_hwcodec"); }
    // Goes through the TOML parser so that the JSON is compared without its TOML quoting. The two
    // marker texts tell a bad file from a missing key, and neither can equal a record.
    std::string stored_json() const {
        auto doc = zel_common::config::parse_toml(read_file(codec_file()));
        if (!doc) return "<unreadable>";
        return doc->get_string("config").value_or("<no config key>");
    }
};

// Uses array entries and leaves out `ram_decode`, so a stored copy of this input would differ from
// the rewritten record.
constexpr const char* kTwoEncoders =
    R"({"signature":9,"ram_encode":[["h264_vt","H264",0,"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"],)"
    R"(["hevc_vt","H265",1,"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"]]})";

TEST_F(HwCodecStore, NothingIsSetUntilTheFirstSetEvenWithAFileFromEarlier) {
    // The file is well formed, so the results below cannot be put down to a parse failure.
    write_file(codec_file(), "config = '{\"signature\": 3}'\n");
    EXPECT_FALSE(hwcodec_config_is_set());
    EXPECT_FALSE(get_hwcodec_config());
}

TEST_F(HwCodecStore, SetStoresTheRecordInMemoryAndInTheCodecFile) {
    set_hwcodec_config(kTwoEncoders);
    EXPECT_TRUE(hwcodec_config_is_set());
    auto got = get_hwcodec_config();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->signature, 9u);
    ASSERT_EQ(got->ram_encode.size(), 2u);
    EXPECT_EQ(got->ram_encode[1].name, "hevc_vt");
    EXPECT_TRUE(got->ram_decode.empty());
    EXPECT_EQ(stored_json(), hwcodec_config_pretty(*got));
    EXPECT_NE(stored_json().find("\"ram_decode\": []"), std::string::npos);
    EXPECT_EQ(mode_of(codec_file()), 0600u);
    EXPECT_TRUE(log_.contains("set hwcodec config"));
    auto debug = logged(Level::Debug, "capsel::common::hwcodec");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find("hevc_vt"), std::string::npos);

    // A later set replaces it; the copy handed out earlier is the caller's own.
    set_hwcodec_config(R"([10])");
    EXPECT_EQ(get_hwcodec_config()->signature, 10u);
    EXPECT_EQ(got->signature, 9u);
}

TEST_F(HwCodecStore, InvalidTextStoresAndPublishesTheEmptyRecord) {
    // The first two are valid and simply empty, the rest do not parse. In the fourth, the 5 would
    // be a good signature, but nothing is kept from a text that fails as a whole.
    const char* cases[] = {
        "{}",
        "[]",
        "not json at all",
        "[5,[],[],1]",
        R"({"ram_encode":[{"name":"n","format":"H264","hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
    };
    for (const char* c : cases) {
        // A full record goes in first, so the empty one found afterwards must have replaced it
        // both in memory and in the file.
        set_hwcodec_config(kTwoEncoders);
        set_hwcodec_config(c);
        auto got = get_hwcodec_config();
        ASSERT_TRUE(got) << c;
        EXPECT_EQ(*got, HwCodecConfig{}) << c;
        EXPECT_EQ(stored_json(),
                  "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
    }
    EXPECT_TRUE(logged(Level::Error).empty());
}

TEST_F(HwCodecStore, AFailedFileWriteIsLoggedAndTheRecordStillPublished) {
    // A file where the configuration directory should be (modes do not stop root).
    auto dir = std::filesystem::path(codec_file()).parent_path();
    // Only the parent is created; the directory's own name is then taken by a plain file, so
    // making the directory fails.
    std::filesystem::create_directories(dir.parent_path());
    write_file(dir.string(), "in the way");
    set_hwcodec_config(kTwoEncoders);
    EXPECT_EQ(
        logged(Level::Error),
        std::vector<std::string>{"Failed to store _hwcodec config: Failed to create directory"});
    ASSERT_TRUE(get_hwcodec_config());
    EXPECT_EQ(get_hwcodec_config()->signature, 9u);
}

}  // namespace
}  // namespace capsel
