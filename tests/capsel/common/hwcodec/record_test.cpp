/*
 * Pins down the JSON form of the codec record in both directions: what `parse_hwcodec_config`
 * accepts or refuses, and what the pretty and compact writers produce. Records and codec entries
 * can be read as objects with named fields or as arrays in field order. The record's own fields
 * may be missing and fall back to zero or empty, but a codec entry has to be complete. `mc_name`
 * stays out of the written text and appears only in the debug description.
 */
#include <gtest/gtest.h>

#include "capsel/hwcodec.hpp"

namespace capsel {
namespace {

// Leaves `mc_name` empty, which is the state of an entry read from text that does not mention it.
CodecInfo codec(std::string name, CodecFormat f, std::int32_t p, HwDeviceType d) {
    return {std::move(name), std::nullopt, f, p, d};
}

TEST(HwCodecRecord, ReadsTheObjectAndArrayForms) {
    const auto vt = HwDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX;
    // `[5]` is an array cut short: the signature is 5 and both lists stay empty. Fields may come
    // in any order, and unknown keys such as `other` are skipped along with whatever is nested in
    // them. A format is either a plain string or an object with one key and a null value, as in
    // `{"VP9":null}`.
    struct Case {
        const char* text;
        // The numbers reach the ends of their types: 18446744073709551615 for the unsigned 64-bit
        // signature, 2147483647 and -2147483648 for the signed 32-bit priority.
        HwCodecConfig want;
    } cases[] = {
        {"{}", {}},
        {"[]", {}},
        {" \t\r\n[5] \n", {5, {}, {}}},
        {R"({"signature":18446744073709551615})", {18446744073709551615u, {}, {}}},
        {R"({"ram_decode":[],"other":{"deep":[1,{"x":null}]},"signature":7})", {7, {}, {}}},
        {R"({"signature":1,"ram_encode":[{"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX","priority":-3,"format":{"VP9":null},"name":"vp9","extra":true}]})",
         {1, {codec("vp9", CodecFormat::VP9, -3, vt)}, {}}},
        {R"([2,[],[["h265_vt","H265",2147483647,"AV_HWDEVICE_TYPE_NONE"]]])",
         {2,
          {},
          {codec("h265_vt", CodecFormat::H265, 2147483647, HwDeviceType::AV_HWDEVICE_TYPE_NONE)}}},
        {R"({"ram_encode":[{"name":"a\u00e9\n","format":"AV1","priority":-2147483648,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}]})",
         {0,
          {codec("a\u00e9\n", CodecFormat::AV1, -2147483648,
                 HwDeviceType::AV_HWDEVICE_TYPE_VULKAN)},
          {}}},
    };
    for (auto& c : cases) {
        auto r = parse_hwcodec_config(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().full();
        EXPECT_EQ(*r, c.want) << c.text;
        for (auto& i : r->ram_encode) EXPECT_FALSE(i.mc_name);
    }
}

TEST(HwCodecRecord, RejectsAnythingElseWhole) {
    const char* info =
        R"({"name":"n","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})";
    std::string with_info = std::string(R"({"ram_encode":[)") + info + "]}";
    // A control: the complete entry is accepted, so the variants of it below fail because of what
    // was changed in them.
    ASSERT_TRUE(parse_hwcodec_config(with_info));
    // An array longer than the field list is refused although a shorter one is accepted, and a
    // repeated known key is refused although unknown keys are skipped. Names are case-sensitive,
    // so `h264` fails. 18446744073709551616 and 2147483648 are each one past their range and are
    // refused, not wrapped or clamped.
    const char* cases[] = {
        "",
        "not json",
        "5",
        "null",
        "\"x\"",
        "{} x",
        "{}{}",
        "[5,[],[],1]",
        R"({"signature":-1})",
        R"({"signature":1.5})",
        R"({"signature":"1"})",
        R"({"signature":18446744073709551616})",
        R"({"signature":1,"signature":2})",
        R"({"ram_encode":{}})",
        R"({"ram_encode":[5]})",
        R"({"signature":1,})",
        R"({"other":})",
        R"({"ram_encode":[{"name":"n","format":"H264","hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
        R"({"ram_encode":[["n","H264",1]]})",
        R"({"ram_encode":[["n","H264",1,"AV_HWDEVICE_TYPE_NONE",0]]})",
        R"({"ram_encode":[["n","h264",1,"AV_HWDEVICE_TYPE_NONE"]]})",
        R"({"ram_encode":[["n",{"VP9":1},1,"AV_HWDEVICE_TYPE_NONE"]]})",
        R"({"ram_encode":[["n",{"VP9":null,"VP8":null},1,"AV_HWDEVICE_TYPE_NONE"]]})",
        R"({"ram_encode":[["n",{},1,"AV_HWDEVICE_TYPE_NONE"]]})",
        R"({"ram_encode":[["n","H264",2147483648,"AV_HWDEVICE_TYPE_NONE"]]})",
        R"({"ram_encode":[["n","H264",1,"AV_HWDEVICE_TYPE_METAL"]]})",
        R"({"ram_encode":[{"name":"n","name":"m","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
    };
    for (const char* c : cases) EXPECT_FALSE(parse_hwcodec_config(c)) << c;
}

TEST(HwCodecRecord, WritesThePrettyAndCompactForms) {
    HwCodecConfig config{
        42,
        {codec("h264_videotoolbox", CodecFormat::H264, 0,
               HwDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX),
         codec("q\"\\\b\f\t\x01/", CodecFormat::H265, -1, HwDeviceType::AV_HWDEVICE_TYPE_QSV)},
        {}};
    // Set so that the exact texts below show the writers leaving it out.
    config.ram_encode[0].mc_name = "never written";
    EXPECT_EQ(hwcodec_config_pretty(config),
              "{\n"
              "  \"signature\": 42,\n"
              "  \"ram_encode\": [\n"
              "    {\n"
              "      \"name\": \"h264_videotoolbox\",\n"
              "      \"format\": \"H264\",\n"
              "      \"priority\": 0,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"q\\\"\\\\\\b\\f\\t\\u0001/\",\n"
              "      \"format\": \"H265\",\n"
              "      \"priority\": -1,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_QSV\"\n"
              "    }\n"
              "  ],\n"
              "  \"ram_decode\": []\n"
              "}");
    auto compact = hwcodec_config_to_json(config);
    ASSERT_TRUE(compact);
    EXPECT_EQ(
        *compact,
        R"({"signature":42,"ram_encode":[{"name":"h264_videotoolbox","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"},)"
        R"({"name":"q\"\\\b\f\t\u0001/","format":"H265","priority":-1,"hwdevice":"AV_HWDEVICE_TYPE_QSV"}],"ram_decode":[]})");
    // Defaults are written out too, so a reader finds all three keys even in an empty record.
    EXPECT_EQ(*hwcodec_config_to_json({}), R"({"signature":0,"ram_encode":[],"ram_decode":[]})");

    // Both forms read back to the record, mc_name aside.
    auto expected = config;
    // The text does not carry this field, so what is read back has it empty.
    expected.ram_encode[0].mc_name.reset();
    EXPECT_EQ(*parse_hwcodec_config(hwcodec_config_pretty(config)), expected);
    EXPECT_EQ(*parse_hwcodec_config(*compact), expected);

    auto debug = describe_hwcodec_config(config);
    EXPECT_NE(debug.find("mc_name: Some(\"never written\")"), std::string::npos) << debug;
    EXPECT_NE(debug.find("signature: 42"), std::string::npos);
    EXPECT_NE(debug.find("AV_HWDEVICE_TYPE_QSV"), std::string::npos);
}

TEST(HwCodecRecord, EveryVariantNameReadsBack) {
    // The casts assume that both enumerations count up from 0 without gaps. The bounds 5 and 12
    // are written by hand, so an enumerator added later is not covered until they are raised.
    for (int f = 0; f < 5; ++f)
        for (int d = 0; d < 12; ++d) {
            // The entry goes into `ram_decode`, the third field. Its priority `f - d` runs from
            // -11 to 4, which takes in both signs and zero.
            HwCodecConfig c{
                1,
                {},
                {codec("x", static_cast<CodecFormat>(f), f - d, static_cast<HwDeviceType>(d))}};
            auto r = parse_hwcodec_config(*hwcodec_config_to_json(c));
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, c);
        }
    // The round trip would also pass if writer and reader shared the same misspelt name, so some
    // names are compared with literals.
    EXPECT_EQ(hwdevice_type_name(HwDeviceType::AV_HWDEVICE_TYPE_MEDIACODEC),
              "AV_HWDEVICE_TYPE_MEDIACODEC");
    EXPECT_EQ(codec_format_name(CodecFormat::VP8), "VP8");
}

}  // namespace
}  // namespace capsel
