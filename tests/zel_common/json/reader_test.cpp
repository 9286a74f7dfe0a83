/*
 * Pins how the JSON reader decodes strings, classifies numbers, skips values and words its errors.
 * Each case starts a fresh Reader on a short text, makes one kind of call and compares the result
 * or the error. A failed call returns false and leaves the error in the reader: error() is used
 * for the message alone, finish_error() where the line and column matter too. The exact wording is
 * part of what is checked, so changing a message means changing these tables.
 */
#include "zel_common/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zel_common::json {
namespace {

// Reads one string token and returns its decoded text, or the error text with position.
std::string decode(std::string_view text) {
    Reader r(text);
    std::string scratch;
    std::string_view out;
    if (r.peek_ws() != '"') return "not a string";
    if (!r.read_string(scratch, out)) return "error: " + r.finish_error().to_string();
    // The result is a view, so it is copied before the scratch buffer goes out of scope.
    return std::string(out);
}

// A surrogate pair is joined into one code point: D83D gives 0x3D << 10 = 0xF400, DE00 adds 0x200,
// and with 0x10000 that is U+1F600, four bytes in UTF-8. Half a pair is an error here, unlike in
// the raw reading tested below.
TEST(JsonReaderTest, StringEscapesAndSurrogatesFollowTheStringRules) {
    struct Case {
        std::string_view text;
        std::string expected;
    } cases[] = {
        {R"("plain")", "plain"},
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D")", "error: unexpected end of hex escape at line 1 column 8"},
        {R"("\uD83Dx")", "error: unexpected end of hex escape at line 1 column 8"},
        {R"("\uDE00")", "error: lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD83D\u0041")", "error: lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\x")", "error: invalid escape at line 1 column 3"},
        {R"("\u12G4")", "error: invalid escape at line 1 column 6"},
        {"\"a\nb\"",
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column "
         "0"},
        {"\"a\tb\"",
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
         "3"},
        {R"("abc)", "error: EOF while parsing a string at line 1 column 4"},
        {R"("\u12)", "error: EOF while parsing a string at line 1 column 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.expected) << c.text;
}

TEST(JsonReaderTest, RawStringsKeepControlBytesAndLoneSurrogates) {
    // Reports the message without a position, so the expected texts are shorter than those of
    // decode().
    auto raw = [](std::string_view text) {
        Reader r(text);
        std::vector<std::uint8_t> out;
        if (!r.read_raw_string(out)) return "error: " + r.error().message;
        return std::string(out.begin(), out.end());
    };
    EXPECT_EQ(raw("\"a\tb\""), "a\tb");
    // A lone surrogate is written in the three-byte UTF-8 pattern, DE00 as ED B8 80, although
    // strict UTF-8 forbids it.
    EXPECT_EQ(raw(R"("\uDE00")"), "\xED\xB8\x80");
    EXPECT_EQ(raw(R"("\uD83Dz")"), "\xED\xA0\xBDz");
    EXPECT_EQ(raw(R"("\uD83D\n")"), "\xED\xA0\xBD\n");
    EXPECT_EQ(raw(R"("\uD83D\uDE00")"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(raw(R"("\uD83D\u0041")"), "error: lone leading surrogate in hex escape");
}

// Integers stay exact as long as they fit 64 bits: 2^64 - 1 is Unsigned, one more becomes Float,
// and the same happens below -2^63. "-0" is Float because an integer would lose the sign. A value
// too small rounds to 0.0, but one too large is an error.
TEST(JsonReaderTest, NumbersAreClassifiedOnce) {
    struct Case {
        std::string_view text;
        Number::Kind kind;
        std::string shown;  // the value as an error would name it, or the error text
    } cases[] = {
        {"0", Number::Kind::Unsigned, "integer `0`"},
        {"18446744073709551615", Number::Kind::Unsigned, "integer `18446744073709551615`"},
        {"18446744073709551616", Number::Kind::Float, "floating point `1.8446744073709552e19`"},
        {"-1", Number::Kind::Signed, "integer `-1`"},
        {"-9223372036854775808", Number::Kind::Signed, "integer `-9223372036854775808`"},
        {"-9223372036854775809", Number::Kind::Float, "floating point `-9.223372036854776e18`"},
        {"-0", Number::Kind::Float, "floating point `-0.0`"},
        {"5.0", Number::Kind::Float, "floating point `5.0`"},
        {"1e3", Number::Kind::Float, "floating point `1000.0`"},
        {"1.5e-7", Number::Kind::Float, "floating point `1.5e-7`"},
        {"1e16", Number::Kind::Float, "floating point `1e16`"},
        {"0.00001", Number::Kind::Float, "floating point `0.00001`"},
        {"1e-400", Number::Kind::Float, "floating point `0.0`"},
        {"1e400", Number::Kind::Float, "number out of range"},
        {"01", Number::Kind::Float, "invalid number"},
        {"-x", Number::Kind::Float, "invalid number"},
        {"1.", Number::Kind::Float, "EOF while parsing a value"},
        {"1.e", Number::Kind::Float, "invalid number"},
        {"1e+", Number::Kind::Float, "EOF while parsing a value"},
        {"-", Number::Kind::Float, "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        Reader r(c.text);
        std::string found;
        // For the malformed rows only the message is compared; their kind is a filler and never
        // looked at.
        if (!r.describe_value(found)) {
            EXPECT_EQ(r.error().message, c.shown) << c.text;
            continue;
        }
        EXPECT_EQ(found, c.shown) << c.text;
        // describe_value() has consumed the number, so reading its kind needs a second reader.
        Reader again(c.text);
        Number n;
        ASSERT_TRUE(again.read_number(n));
        EXPECT_EQ(n.kind, c.kind) << c.text;
    }
}

TEST(JsonReaderTest, SkipsWellFormedValuesOfAnyDepthWithoutTouchingTheCounter) {
    // 200 levels is more than enter() would allow, so this passes only because skipping does not
    // use the nesting counter.
    std::string deep(200, '[');
    deep += "{\"a\":[1,true,null,\"x\"]}";
    deep += std::string(200, ']');
    Reader r(deep);
    ASSERT_TRUE(r.skip_value());
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(r.depth(), Reader::kDefaultDepth);

    // A million open brackets must end in an ordinary error; a skip that recursed once per bracket
    // could exhaust the stack.
    std::string huge(1 << 20, '[');
    Reader unfinished(huge);
    EXPECT_FALSE(unfinished.skip_value());
    EXPECT_EQ(unfinished.error().message, "EOF while parsing a list");
}

TEST(JsonReaderTest, SkippingRejectsMalformedValues) {
    struct Case {
        std::string_view text;
        std::string_view error;
    } cases[] = {
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[,1]", "expected value at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
    };
    // When the input ends too early the column is that of the last byte, so "[1," reports 3;
    // otherwise it is the byte that did not fit, such as the closing bracket of "[1,]" at 4.
    for (const auto& c : cases) {
        Reader r(c.text);
        EXPECT_FALSE(r.skip_value()) << c.text;
        EXPECT_EQ(r.finish_error().to_string(), c.error) << c.text;
    }
}

TEST(JsonReaderTest, NestingCounterAllowsAHundredAndTwentySevenOpenValues) {
    std::string brackets(128, '[');
    Reader counted(brackets);
    // The 128th bracket is the first one refused, and the error's column names it.
    for (int i = 0; i < 127; ++i) ASSERT_TRUE(counted.enter()) << i;
    EXPECT_FALSE(counted.enter());
    EXPECT_EQ(counted.finish_error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReaderTest, PositionsCountLinesAndBytes) {
    EXPECT_EQ(position_at("", 0).column, 0u);
    auto p = position_at("ab\ncd\nef", 7);
    EXPECT_EQ(p.line, 3u);
    EXPECT_EQ(p.column, 1u);
    EXPECT_EQ(ReadError({"m", 2, 5}).to_string(), "m at line 2 column 5");
}

TEST(JsonReaderTest, StringsAreDescribedWithTheirSpecialCharactersEscaped) {
    EXPECT_EQ(describe_string("a\"b\\c\td\re\nf\x01g"),
              "string \"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\"");
    EXPECT_EQ(describe_string("\xC3\xA9"), "string \"\xC3\xA9\"");
}

}  // namespace
}  // namespace zel_common::json
