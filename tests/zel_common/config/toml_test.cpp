/*
 * Checks that what TomlWriter puts out parses back to the same keys and values, that text which is
 * not UTF-8 leaves the writer not ok, and that get_int32 refuses numbers it cannot hold.
 */
#include <gtest/gtest.h>

#include "zel_common/config/toml.hpp"

namespace zel_common::config {
namespace {

TEST(TomlWriterTest, AnyKeyAndUtf8TextReadsBackExactly) {
    // The text with a zero byte is built with its length of 5, because a bare literal would end at
    // that byte.
    const std::string texts[] = {"plain",
                                 "q\"uote\\back",
                                 "tab\tnl\ncr\r",
                                 std::string("nul\0x", 5),
                                 "\x7F\x01",
                                 "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                 ""};
    TomlWriter w;
    for (std::size_t i = 0; i < std::size(texts); ++i) w.string("k" + std::to_string(i), texts[i]);
    w.string_array("list", {"a", "b\"c"});
    w.integer_array("size", {-1, 0, 2147483647});
    // Keys written after a table header belong to that table, so the top-level keys have to come
    // first.
    w.table("odd keys");
    w.string("with space", "1");
    w.string("", "empty key");
    // The writer must quote this key; bare, the dot would make it a key inside a table named
    // dotted.
    w.string("dotted.key", "2");
    ASSERT_TRUE(w.ok());
    auto doc = parse_toml(w.text());
    ASSERT_TRUE(doc) << doc.error().full() << "\n" << w.text();
    for (std::size_t i = 0; i < std::size(texts); ++i)
        EXPECT_EQ(doc->get_string("k" + std::to_string(i)), texts[i]);
    const TomlValue* list = doc->find("list");
    ASSERT_TRUE(list && list->items.size() == 2);
    EXPECT_EQ(list->items[1].string, "b\"c");
    EXPECT_EQ(doc->find("size")->items[2].integer, 2147483647);
    const TomlValue* odd = doc->find("odd keys");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->get_string("with space"), "1");
    EXPECT_EQ(odd->get_string(""), "empty key");
    EXPECT_EQ(odd->get_string("dotted.key"), "2");
}

TEST(TomlWriterTest, TextThatIsNotUtf8CannotBeWritten) {
    TomlWriter w;
    w.string("k", "bad\xFF");
    EXPECT_FALSE(w.ok());
    TomlWriter keys;
    // Keys must be UTF-8 just as values must.
    keys.boolean("bad\xC0", true);
    EXPECT_FALSE(keys.ok());
}

TEST(TomlParseTest, IntegersOutsideThirtyTwoBitsAreNoInt32) {
    auto doc = parse_toml("a = 2147483648\nb = -2147483648\nc = 1.0\n");
    ASSERT_TRUE(doc);
    // This is one more than the largest int32, while b is exactly the smallest and fits. The float
    // 1.0 is not converted.
    EXPECT_EQ(doc->get_int32("a"), std::nullopt);
    EXPECT_EQ(doc->get_int32("b"), -2147483648);
    EXPECT_EQ(doc->get_int32("c"), std::nullopt);
    // A repeated key fails the whole parse.
    EXPECT_FALSE(parse_toml("a = 1\na = 2\n"));
}

}  // namespace
}  // namespace zel_common::config
