/*
 * Checks the JSON text the writer functions append to a string. Each test starts with an empty
 * string and compares the whole output, so stray commas or spaces would show too.
 */
#include "zel_common/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zel_common::json {
namespace {

TEST(JsonWriterTest, StringsEscapeOnlyQuotesBackslashesAndControlBytes) {
    std::string out;
    // The length of 16 is passed explicitly and must be updated with the literal. 0x7F and the
    // UTF-8 bytes stay as they are.
    write_json_string(out, std::string_view("q\"b\\t\t\x01/\x7F\xC3\xA9\b\f\n\r\x1F", 16));
    EXPECT_EQ(out, "\"q\\\"b\\\\t\\t\\u0001/\x7F\xC3\xA9\\b\\f\\n\\r\\u001f\"");
}

// Plain notation holds up to 1e12 and down to 1e-6; 1e13 and 1e-7 switch to an exponent. JSON has
// no NaN or infinity, so these become null.
TEST(JsonWriterTest, SinglePrecisionUsesTheShortestForm) {
    struct Case {
        float value;
        std::string_view text;
    } cases[] = {
        {1.0f, "1.0"},
        {-0.0f, "-0.0"},
        {0.0f, "0.0"},
        {0.1f, "0.1"},
        {123.25f, "123.25"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {1.5f, "1.5"},
        {-2.5f, "-2.5"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_f32(out, c.value);
        EXPECT_EQ(out, c.text) << c.value;
    }
}

TEST(JsonWriterTest, IntegersBytesAndMembers) {
    std::string out;
    // Shared by all fields of one object, so that commas go between members but not before the
    // first.
    Members m;
    out.push_back('{');
    write_i32_field(out, m, "a", std::numeric_limits<std::int32_t>::min());
    write_u64_field(out, m, "b", std::numeric_limits<std::uint64_t>::max());
    write_key(out, m, "c");
    write_byte_vec(out, {0, 17, 255, 9, 100});
    write_key(out, m, "d");
    write_byte_vec(out, {});
    write_opt_string_field(out, m, "e", std::nullopt);
    write_key(out, m, "f");
    write_string_map(out, std::map<std::string, std::string>{});
    out.push_back('}');
    EXPECT_EQ(
        out,
        R"({"a":-2147483648,"b":18446744073709551615,"c":[0,17,255,9,100],"d":[],"e":null,"f":{}})");
}

}  // namespace
}  // namespace zel_common::json
