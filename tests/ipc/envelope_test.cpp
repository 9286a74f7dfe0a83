/*
 * Checks how the JSON envelope, a tag `t` with content `c`, becomes a Data value, and which
 * message and position a bad one gives. Tests call read_data directly or compare strings from two
 * helpers: error_at gives "ok" or the error with its position, outcome gives "= " with the message
 * written back or "! " with the bare error. Many inputs come in both member orders, because
 * content that precedes its tag has to be held until the variant is known, while content after the
 * tag is read directly.
 */
#include <gtest/gtest.h>

#include "ipc/catalogue.hpp"
#include "ipc/read_helpers.hpp"

namespace lumavane::ipc {
namespace {

using testing::error_at;
using testing::outcome;

TEST(EnvelopeTest, AcceptedFormsOfAUnitVariant) {
    for (std::string_view text :
         {R"({"t":"Close"})", R"({"c":null,"t":"Close"})", R"({"t":"Close","c":null})",
          R"({"x":[1,{"y":2}],"t":"Close","z":null})", R"({"t":{"Close":null}})",
          R"(["Close",null])", " \t\r\n{ \"t\" : \"Close\" } \n", R"({"t":"Cl\u006fse"})"}) {
        auto r = read_data(text);
        ASSERT_TRUE(r) << text << ": " << r.error().to_string();
        EXPECT_EQ(r->kind(), DataKind::Close) << text;
        EXPECT_EQ(r->index(), 7u);
        EXPECT_EQ(r->name(), "Close");
    }
}

TEST(EnvelopeTest, RejectedEnvelopesNameTheFaultAndItsPosition) {
    // Lines count from 1, and a column is the number of characters taken on that line, so empty
    // input fails at column 0 and a line break starts the count again. In `{"t":"Close"} x` the
    // object takes 13 columns and the space one, which puts the stray `x` at 15. A repeated key is
    // reported at its closing quote: the second `t` ends at column 16.
    struct Case {
        std::string_view text;
        std::string_view error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {R"({"t":"Close"} x)", "trailing characters at line 1 column 15"},
        {R"({"t":"Close"}{})", "trailing characters at line 1 column 14"},
        {"{}", "missing field `t` at line 1 column 2"},
        {R"({"c":1})", "missing field `t` at line 1 column 7"},
        {R"({"T":"Close"})", "missing field `t` at line 1 column 13"},
        {R"({"t":"Close","t":"Close"})", "duplicate field `t` at line 1 column 16"},
        {R"({"c":null,"c":null})", "duplicate field `c` at line 1 column 13"},
        {R"({"t":"Close","c":null,"c":null})", "duplicate field `c` at line 1 column 25"},
        {R"({"t":"Theme"})", "missing field `c` at line 1 column 13"},
        {R"({"t":"Theme","c":null})", "invalid type: null, expected a string at line 1 column 21"},
        {R"(["SystemInfo"])",
         "invalid length 1, expected adjacently tagged enum Data at line 1 column 14"},
        {"[]", "invalid length 0, expected adjacently tagged enum Data at line 1 column 2"},
        {R"(["Close",null,1])", "trailing characters at line 1 column 15"},
        {R"(["Close",null,])", "trailing comma at line 1 column 15"},
        {R"(["Close",])", "trailing comma at line 1 column 10"},
        {R"(["Close" null])", "expected `,` or `]` at line 1 column 10"},
        {R"(["Close",null)", "EOF while parsing a list at line 1 column 13"},
        {R"({"t":5})", "expected value at line 1 column 6"},
        {R"({"t":null})", "expected value at line 1 column 6"},
        {R"({"t":[]})", "expected value at line 1 column 6"},
        {R"([5,null])",
         "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"([{"Close":null},null])",
         "invalid type: map, expected variant identifier at line 1 column 2"},
        {R"({"t":{"Close":1}})", "invalid type: integer `1`, expected unit at line 1 column 15"},
        {R"({"t":{"Close":null,"x":1}})", "expected value at line 1 column 19"},
        {R"({"t":{5:null}})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
        {R"({"t":"close"})", "unknown variant `close`, expected one of `Login`"},
        {R"({"c":{},"t":"Close"})",
         "invalid type: map, expected unit variant Data::Close at line 1 column 19"},
        {R"({"t":"Close","c":0})",
         "invalid type: integer `0`, expected unit variant Data::Close at line 1 column 18"},
        {R"({"t":"Close","c":[1,2]})",
         "invalid type: sequence, expected unit variant Data::Close at line 1 column 18"},
        {"5", "invalid type: integer `5`, expected adjacently tagged enum Data at line 1 column 1"},
        {R"("x")",
         "invalid type: string \"x\", expected adjacently tagged enum Data at line 1 column 3"},
        {"true",
         "invalid type: boolean `true`, expected adjacently tagged enum Data at line 1 column 4"},
        {"null", "invalid type: null, expected adjacently tagged enum Data at line 1 column 4"},
        {"}", "expected value at line 1 column 1"},
        {R"({"t" "Close"})", "expected `:` at line 1 column 6"},
        {R"({"t":"Close",})", "trailing comma at line 1 column 14"},
        {R"({"t":"Close" "c":null})", "expected `,` or `}` at line 1 column 14"},
        {R"({5:1})", "key must be a string at line 1 column 2"},
        {R"({"t":"Close")", "EOF while parsing an object at line 1 column 12"},
        {"{\"t\":\"Close\",\n\"x\":[1,]}", "trailing comma at line 2 column 8"},
    };
    for (const auto& c : cases) {
        std::string got = error_at(c.text);
        // Compared as a prefix, so the unknown-variant case can stop after the first name of a
        // long list.
        EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.text;
    }
    // every name is listed, in declaration order
    auto unknown = read_data(R"({"t":"close"})");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message.find("`Whiteboard`, `ControlPermissionsRemoteModify`"),
              std::string::npos);
}

TEST(EnvelopeTest, LeftOutContentFollowsTheVariantsKind) {
    // An optional variant without content reads as null, and the null is spelled out when it is
    // written back.
    EXPECT_EQ(outcome(R"({"t":"NatType"})"), R"(= {"t":"NatType","c":null})");
    EXPECT_EQ(outcome(R"({"t":"SystemInfo"})"), R"(= {"t":"SystemInfo","c":null})");
    EXPECT_EQ(outcome(R"({"t":"SyncConfig"})"), R"(= {"t":"SyncConfig","c":null})");
    // A unit variant is written without any `c`, unlike the optional ones above.
    EXPECT_EQ(outcome(R"({"t":"ClearTrustedDevices"})"), R"(= {"t":"ClearTrustedDevices"})");
    EXPECT_EQ(outcome(R"({"t":"RawMessage"})"), "! missing field `c`");
    // the array form always needs its content
    EXPECT_EQ(outcome(R"(["NatType"])"),
              "! invalid length 1, expected adjacently tagged enum Data");
    // With the null present the two-element length is met, and the result equals that of the
    // object form.
    EXPECT_EQ(outcome(R"(["NatType",null])"), R"(= {"t":"NatType","c":null})");
}

TEST(EnvelopeTest, EveryNameSelectsItsIndex) {
    int units = 0, optionals = 0;
    for (std::size_t i = 0; i < kDataVariantCount; ++i) {
        std::string name(data_variant_name(i));
        // Leaves the content out for every variant, so the outcome depends on the variant's kind
        // alone.
        auto r = read_data("{\"t\":\"" + name + "\"}");
        switch (data_variant_left(i)) {
            case Left::Unit:
                ++units;
                // Unit variants share the checks below; the comparison there adds 0 for them, so
                // they are not counted as optional too.
                [[fallthrough]];
            case Left::Optional:
                optionals += data_variant_left(i) == Left::Optional;
                ASSERT_TRUE(r) << name;
                EXPECT_EQ(r->index(), i);
                EXPECT_EQ(r->name(), name);
                // written back in the form it names
                EXPECT_EQ(read_data(write_data(*r))->index(), i);
                break;
            case Left::Required:
                ASSERT_FALSE(r) << name;
                EXPECT_EQ(r.error().message, "missing field `c`");
        }
    }
    // Fixed totals catch a variant whose kind changes, which the loop would accept because it
    // takes the kind from the same table.
    EXPECT_EQ(units, 12);
    EXPECT_EQ(optionals, 14);
    // Pins one name to a literal index, since the loop would not notice a consistent shift of the
    // whole order.
    EXPECT_EQ(data_variant_name(18), "SyncConfig");
    // An index without a variant gives an empty name instead of failing.
    EXPECT_EQ(data_variant_name(60), "");
}

TEST(EnvelopeTest, NestingLimitCountsReadValuesOnly) {
    // nest(2) gives `[[]]`, so the depth is the number of arrays open at once.
    auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 200 deep inside a skipped member
    EXPECT_EQ(error_at(R"({"x":)" + nest(200) + R"(,"t":"Close"})"), "ok");
    // the envelope plus 126 arrays is 127 open at once
    EXPECT_EQ(error_at(R"({"t":"Close","c":)" + nest(126) + "}").substr(0, 40),
              "invalid type: sequence, expected unit va");
    // Same depth with the content first: holding it until the tag arrives stays within the limit,
    // so the type error is still the one reported.
    EXPECT_EQ(error_at(R"({"c":)" + nest(126) + R"(,"t":"Close"})").substr(0, 40),
              "invalid type: sequence, expected unit va");
    // One array more makes 128 open with the envelope. The column is that of the bracket that goes
    // too far: five characters of `{"c":` plus 127.
    EXPECT_EQ(error_at(R"({"c":)" + nest(127) + R"(,"t":"Close"})"),
              "recursion limit exceeded at line 1 column 132");
    // The limit strikes while the content is being held, before the tag is seen, so the variant
    // makes no difference.
    EXPECT_EQ(outcome(R"({"c":)" + nest(127) + R"(,"t":"RemoveTrustedDevices"})"),
              "! recursion limit exceeded");
    // on the direct path a reader stops at the first value it cannot take, before entering it
    std::string list = R"({"t":"RemoveTrustedDevices","c":[)" + nest(126) + "]}";
    // With the envelope and the outer list this would also reach 128, yet the type error wins:
    // reading ends at a bracket where a u8 is due, long before the limit.
    EXPECT_EQ(outcome(list), "! invalid type: sequence, expected u8");
}

TEST(EnvelopeTest, StructVariantsTakeObjectsOnly) {
    EXPECT_EQ(outcome(R"({"t":"ChatMessage","c":{"text":"hi"}})"),
              R"(= {"t":"ChatMessage","c":{"text":"hi"}})");
    EXPECT_EQ(outcome(R"({"c":{"text":"hi"},"t":"ChatMessage"})"),
              R"(= {"t":"ChatMessage","c":{"text":"hi"}})");
    EXPECT_EQ(outcome(R"({"t":"FS"})"), "! missing field `c`");
    // The array has one element for the one field, but fields are not taken by position, in either
    // member order.
    EXPECT_EQ(outcome(R"({"t":"ChatMessage","c":["hi"]})"),
              "! invalid type: sequence, expected struct variant Data::ChatMessage");
    EXPECT_EQ(outcome(R"({"c":["hi"],"t":"ChatMessage"})"),
              "! invalid type: sequence, expected struct variant Data::ChatMessage");
    EXPECT_EQ(outcome(R"(["Login",5])"),
              "! invalid type: integer `5`, expected struct variant Data::Login");
}

}  // namespace
}  // namespace lumavane::ipc
