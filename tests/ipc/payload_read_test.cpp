// Scalar, byte, pair, map and configuration payloads, each read in the three envelope forms
// (testing::Case).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/read_helpers.hpp"

namespace lumavane::ipc {
namespace {

using testing::Case;
using testing::run;

// Each case gives a message name, the payload text and the expected result: "= " with the value
// written back as JSON, or "! " with the error text. The last column holds a second expected
// result where the envelope forms disagree, and is empty otherwise.
TEST(PayloadReadTest, ScalarsRangesAndOptionalValues) {
    // Limits are tried on both sides: 4294967295 is the largest u32 and 4294967296 fails. How a
    // number is reported depends on its 64-bit fit: 9223372036854775808 is too big for i64 but
    // fits an unsigned 64-bit integer, so the error still says integer, while -9223372036854775809
    // fits neither and is reported as floating point. "-0", "5.0" and "1e3" count as floating
    // point too, whatever their value, so integer payloads reject them. null is a value only for
    // the optional payloads: UserSid takes it, ClickTime does not.
    static const Case cases[] = {
        {"UserSid", "4294967295", "= 4294967295", ""},
        {"UserSid", "4294967296", "! invalid value: integer `4294967296`, expected u32", ""},
        {"UserSid", "-1", "! invalid value: integer `-1`, expected u32", ""},
        {"UserSid", "null", "= null", ""},
        {"UserSid", "7.0", "! invalid type: floating point `7.0`, expected u32", ""},
        {"ClickTime", "9223372036854775807", "= 9223372036854775807", ""},
        {"ClickTime", "9223372036854775808",
         "! invalid value: integer `9223372036854775808`, expected i64", ""},
        {"ClickTime", "-9223372036854775808", "= -9223372036854775808", ""},
        {"ClickTime", "-9223372036854775809",
         "! invalid type: floating point `-9.223372036854776e18`, expected i64", ""},
        {"ClickTime", "null", "! invalid type: null, expected i64", ""},
        {"NatType", "2147483648", "! invalid value: integer `2147483648`, expected i32", ""},
        {"NatType", "-0", "! invalid type: floating point `-0.0`, expected i32", ""},
        {"NatType", "1e3", "! invalid type: floating point `1000.0`, expected i32", ""},
        {"NatType", "5.0", "! invalid type: floating point `5.0`, expected i32", ""},
        {"NatType", "-2147483648", "= -2147483648", ""},
        {"ControllingSessionCount", "-1", "! invalid value: integer `-1`, expected usize", ""},
        {"ControllingSessionCount", "18446744073709551615", "= 18446744073709551615", ""},
        {"ControllingSessionCount", "18446744073709551616",
         "! invalid type: floating point `1.8446744073709552e19`, expected usize", ""},
        {"VideoConnCount", "null", "= null", ""},
        {"VideoConnCount", "3", "= 3", ""},
        {"ClipboardFileEnabled", "1", "! invalid type: integer `1`, expected a boolean", ""},
        {"ClipboardFileEnabled", "true", "= true", ""},
        {"ClipboardFileEnabled", "tru", "! expected ident", ""},
        {"ClipboardFileEnabled", "trux", "! expected ident", ""},
        {"VoiceCallResponse", "false", "= false", ""},
        {"HasNoActiveConns", "true", "= true", ""},
        {"HasNoActiveConns", "null", "= null", ""},
        {"HasNoActiveConns", "0", "! invalid type: integer `0`, expected a boolean", ""},
        {"HasNoActiveConns", "nul", "! expected ident", ""},
        {"ControlPermissionsRemoteModify", "nil", "! expected ident", ""},
        {"Theme", "5", "! invalid type: integer `5`, expected a string", ""},
        {"Theme", R"("a\"b\u00e9\n")", R"(= "a\"bé\n")", ""},
        {"Theme", "[\"x\"]", "! invalid type: sequence, expected a string", ""},
        {"Language", R"("\uD83D")", "! unexpected end of hex escape", ""},
        {"CmErr", "\"a\tb\"", "! control character (\\u0000-\\u001F) found while parsing a string",
         ""},
        {"SystemInfo", "null", "= null", ""},
        {"SystemInfo", "5", "! invalid type: integer `5`, expected a string", ""},
        {"HwCodecConfig", R"("{}")", R"(= "{}")", ""},
        {"UrlLink", R"("\uD83D\uDE00")", "= \"\xF0\x9F\x98\x80\"", ""},
    };
    run(cases);
}

TEST(PayloadReadTest, BytesPairsListsAndMaps) {
    static const Case cases[] = {
        {"RawMessage", "[]", "= []", ""},
        {"RawMessage", "[1,2,255]", "= [1,2,255]", ""},
        {"RawMessage", "[ 0 , 10 ,\n200 ]", "= [0,10,200]", ""},
        {"RawMessage", "[1,256]", "! invalid value: integer `256`, expected u8", ""},
        {"RawMessage", "[-1]", "! invalid value: integer `-1`, expected u8", ""},
        {"RawMessage", "[1.5]", "! invalid type: floating point `1.5`, expected u8", ""},
        {"RawMessage", "[01]", "! invalid number", ""},
        {"RawMessage", "[\"a\"]", "! invalid type: string \"a\", expected u8", ""},
        {"RawMessage", "\"ab\"", "! invalid type: string \"ab\", expected a sequence", ""},
        {"RawMessage", "[1,]", "! trailing comma", ""},
        {"RawMessage", "[1 2]", "! expected `,` or `]`", ""},
        {"RemoveTrustedDevices", "[[1,2],\"ab\"]", "= [[1,2],[97,98]]", ""},
        {"RemoveTrustedDevices", "[]", "= []", ""},
        {"RemoveTrustedDevices", "[\"a\tb\"]", "= [[97,9,98]]",
         "! control character (\\u0000-\\u001F) found while parsing a string"},
        {"RemoveTrustedDevices", R"(["\uDE00"])", "= [[237,184,128]]",
         "! lone leading surrogate in hex escape"},
        {"RemoveTrustedDevices", "[5]", "! invalid type: integer `5`, expected byte array", ""},
        {"RemoveTrustedDevices", "\"ab\"", "! invalid type: string \"ab\", expected a sequence",
         ""},
        {"Config", "[\"name\",null]", "= [\"name\",null]", ""},
        {"Config", "[\"name\",\"v\"]", "= [\"name\",\"v\"]", ""},
        {"Config", "[\"name\"]", "! invalid length 1, expected a tuple of size 2", ""},
        {"Config", "[]", "! invalid length 0, expected a tuple of size 2", ""},
        {"Config", "[\"a\",\"b\",\"c\"]", "! trailing characters",
         "! invalid length 3, expected 2 elements in sequence"},
        {"Config", "[\"a\",\"b\",]", "! trailing comma", "! trailing comma"},
        {"Config", "null", "! invalid type: null, expected a tuple of size 2", ""},
        {"FileTransferLog", "{\"a\":\"b\"}", "! invalid type: map, expected a tuple of size 2", ""},
        {"FileTransferLog", "[\"a\",1,2]", "! invalid type: integer `1`, expected a string", ""},
        {"WaylandScreencastRestoreToken", "[\"a\",\"b\"]", "= [\"a\",\"b\"]", ""},
        {"InstallOption", "null", "= null", ""},
        {"InstallOption", "[\"a\",\"b\"]", "= [\"a\",\"b\"]", ""},
        {"ConfirmedKey", "[[],[]]", "= [[],[]]", ""},
        {"ConfirmedKey", "[[1,2],[3]]", "= [[1,2],[3]]", ""},
        {"ConfirmedKey", "[[1]]", "! invalid length 1, expected a tuple of size 2", ""},
        {"ConfirmedKey", "null", "= null", ""},
        {"OnlineStatus", "[5,true]", "= [5,true]", ""},
        {"OnlineStatus", "[true,5]", "! invalid type: boolean `true`, expected i64", ""},
        {"OnlineStatus", "null", "= null", ""},
        {"Options", "{}", "= {}", ""},
        {"Options", "{\"k\":\"a\",\"k\":\"b\",\"j\":\"c\"}", "= {\"j\":\"c\",\"k\":\"b\"}", ""},
        {"Options", "{\"c\":\"1\",\"a\":\"2\",\"b\":\"3\",\"a\":\"4\",\"c\":\"5\"}",
         "= {\"a\":\"4\",\"b\":\"3\",\"c\":\"5\"}", ""},
        {"Options", "{\"k\":1}", "! invalid type: integer `1`, expected a string", ""},
        {"Options", "[]", "! invalid type: sequence, expected a map", ""},
        {"Options", "null", "= null", ""},
        {"Options", "{\"a\\u0062\":\"x\"}", "= {\"ab\":\"x\"}", ""},
    };
    run(cases);
}

// A long byte list is read many elements at a step. An element that breaks a rule, at every
// place of such a list, gives what it gives in the same list with a blank after each comma
// (read element by element): the same value or error text, the error as many bytes earlier as
// there are blanks before it.
TEST(PayloadReadTest, LongByteListsGiveWhatElementByElementReadingGives) {
    // The numbers crowd around the rules a byte must meet: leading zeros (00, 01, 09), the largest
    // value (255 against 256) and the digit count (999 against 1000). The empty element leaves a
    // comma with nothing beside it, and the others are blanks, a sign, a fraction, an exponent or
    // another type.
    static const std::string_view odd[] = {
        "",    "0",   "00",  "01",   "09", "199", "200", "249", "250", "255",   "256", "259", "260",
        "299", "300", "999", "1000", "-1", " 7",  "7 ",  "1.5", "1e2", "\"a\"", "[1]", "null"};
    for (std::string_view element : odd) {
        // Moving the odd element through all 48 places puts it at every offset within whatever
        // group of bytes is read in one step, including the first and the last element.
        for (std::size_t at = 0; at < 48; ++at) {
            std::string compact = "[";
            std::string spaced = "[";
            for (std::size_t i = 0; i < 48; ++i) {
                // The ordinary elements mix one, two and three digits, so the commas do not fall
                // at a regular distance: i = 0, 1, 2 and 7 give 0, 37, 74 and 3. The remainder
                // keeps each of them a valid byte, leaving the odd element as the only possible
                // error.
                const std::string e = i == at ? std::string(element) : std::to_string(i * 37 % 256);
                compact += (i ? "," : "") + e;
                spaced += (i ? ", " : "") + e;
            }
            compact += "]";
            spaced += "]";
            // the list stands well before the text's end, as a key pair's first list does
            auto fast = read_data(testing::array_form("ConfirmedKey", "[" + compact + ",[1]]"));
            // The same pair with the blanks in the list. Both texts share the envelope and the
            // second list, so only the blanks can move an error's column.
            auto slow = read_data(testing::array_form("ConfirmedKey", "[" + spaced + ",[1]]"));
            // There are 1200 combinations, 25 elements at 48 places; the trace tells which list
            // failed.
            SCOPED_TRACE(compact);
            // Fatal, since the lines below take the value or the error of both results according
            // to fast alone.
            ASSERT_EQ(static_cast<bool>(fast), static_cast<bool>(slow));
            if (fast) {
                EXPECT_EQ(write_data(*fast), write_data(*slow));
                continue;
            }
            EXPECT_EQ(fast.error().message, slow.error().message);
            // The first element has no blank before it, so exactly `at` blanks precede the odd
            // one. With at = 3 the spaced text reports its error three columns later; with at = 0
            // the columns are equal.
            EXPECT_EQ(fast.error().column + at, slow.error().column);
        }
    }
}

// A compact text map's names and texts are found through an index of its quotes, backslashes
// and control bytes (4 KiB of it at most). An odd member at every place of such a map, with
// names and texts of every length across the index's words, gives what it gives in the same
// map with blanks around its members (read by the general reading): the same value or error
// text, the error as many bytes earlier as there are blanks before it.
TEST(PayloadReadTest, CompactTextMapsGiveWhatTheGeneralReadingGives) {
    // The members cover what an index of quotes, backslashes and control bytes could get wrong:
    // escaped quotes, a text ending in a backslash, raw bytes 0x01 and 0x1f against 0x7f (which
    // JSON allows unescaped), a comma inside a text, blanks around the colon, values that are not
    // texts, an empty name and surrogate escapes, both alone and paired. "n0" repeats the name of
    // the first ordinary member, except at place 0, where it takes that member's place.
    static const std::string_view odd[] = {
        R"("k":"")",       R"("k":"a\"b")",   R"("k":"a\\")",    R"("k":"\u0041")",
        "\"k\":\"a\x01\"", "\"k\":\"\x1f\"",  "\"k\":\"\x7f\"",  R"("k":"\x")",
        R"("k\n":"v")",    "\"k\x02\":\"v\"", R"("k":1)",        R"("k":null)",
        R"("k":["v"])",    R"("k":"v" )",     R"("k" :"v")",     R"("":"v")",
        R"("n0":"again")", R"("k":"v",)",     R"("k":"\ud800")", R"("k":"\ud83d\ude00")",
        R"("k":"é")"};
    // Must be at least as long as the longest piece cut from it: 70 for a name (i * 7 % 71) and 82
    // for a text (i * 13 % 83). A shorter filler would silently cap the lengths tried, because
    // substr() stops at the end of the string.
    const std::string filler(90, 'x');
    for (std::string_view member : odd) {
        for (std::size_t at = 0; at < 40; ++at) {
            // The two sizes lie on either side of the index's 4 KiB: 40 members make about 3.3 KB,
            // 140 make about 12 KB. The odd member stays among the first 40 in both, and with 140
            // the rest of the map has to be read correctly beyond the indexed part.
            for (std::size_t count : {std::size_t{40}, std::size_t{140}}) {
                // the fast form, and the general one with the positions of the blanks it adds
                std::string compact = "{";
                std::string spaced = "{";
                std::vector<std::size_t> blanks;
                for (std::size_t i = 0; i < count; ++i) {
                    // The number in each name keeps the ordinary names distinct, so a repeated
                    // name can come only from the odd member. The two remainders run through
                    // different cycles, which varies the lengths of name and text against each
                    // other.
                    const std::string m = i == at ? std::string(member)
                                                  : "\"n" + std::to_string(i) +
                                                        filler.substr(0, i * 7 % 71) + "\":\"" +
                                                        filler.substr(0, i * 13 % 83) + "\"";
                    if (i) {
                        compact += ",";
                        spaced += ",";
                    }
                    compact += m;
                    // Taken before the blank is appended, so this is the blank's own offset within
                    // the map. Here the first member has a blank before it as well, unlike the
                    // first element in the byte list test.
                    blanks.push_back(spaced.size());
                    spaced += " " + m;
                }
                compact += "}";
                spaced += "}";
                auto fast = read_data(testing::array_form("Options", compact));
                auto slow = read_data(testing::array_form("Options", spaced));
                SCOPED_TRACE(compact);
                ASSERT_EQ(static_cast<bool>(fast), static_cast<bool>(slow));
                if (fast) {
                    EXPECT_EQ(write_data(*fast), write_data(*slow));
                    continue;
                }
                // The length of the envelope in front of the payload: the form with an empty
                // payload, less its one closing character. It turns offsets within the map into
                // offsets within the whole text.
                const std::size_t head = testing::array_form("Options", "").size() - 1;
                std::size_t before = 0;
                // Columns count from 1 and offsets from 0, so a blank at offset 12 of the text is
                // column 13 and lies at or before the error when 12 < column. The comparison adds
                // 1 for each such blank. The error may lie in front of, inside or behind a member,
                // so the blanks are counted against its column and not derived from `at`.
                for (std::size_t b : blanks) before += head + b < slow.error().column;
                EXPECT_EQ(fast.error().message, slow.error().message);
                EXPECT_EQ(fast.error().column + before, slow.error().column);
            }
        }
    }
}

// Reading a configuration is lenient about single members and strict about the structure around
// them. A member with a plain value of the wrong type falls back to its default and an unknown
// name is skipped, but a wrong number of elements, a repeated member name or a null in place of
// either half fails the whole payload.
TEST(PayloadReadTest, ConfigurationPair) {
    // The written form of a default first half. It has no "id" member: the id appears in the
    // output once it is set, as in id_abc below.
    const std::string defaults_c =
        R"({"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}})";
    const std::string defaults_c2 =
        R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}})";
    auto pair = [&](std::string a, std::string b) { return "= [" + a + "," + b + "]"; };
    // Expected wherever nothing usable was given: empty objects, empty sequences, unknown names,
    // and members that fell back to their defaults.
    const std::string all_defaults = pair(defaults_c, defaults_c2);
    // Gives the expected pair with one piece of the first half replaced. `from` has to match the
    // default text exactly, because find() returns npos for a piece that is absent and replace()
    // then throws std::out_of_range. Only the first match is replaced.
    auto c_as = [&](std::string_view from, std::string_view to) {
        std::string c = defaults_c;
        c.replace(c.find(from), from.size(), to);
        return pair(c, defaults_c2);
    };
    auto c2_as = [&](std::string_view from, std::string_view to) {
        std::string c2 = defaults_c2;
        c2.replace(c2.find(from), from.size(), to);
        return pair(defaults_c, c2);
    };
    // An empty object or sequence for "socks" gives a setting that is present with three empty
    // texts, which differs from null, where there is no setting at all.
    const std::string socks_empty =
        c2_as(R"("socks":null)", R"("socks":{"proxy":"","username":"","password":""})");
    const std::string kp123 = c_as(R"("key_pair":[[],[]])", R"("key_pair":[[1,2,3],[]])");
    // For the map {"a":true,"a":false}: a repeated key inside a map is allowed and the last value
    // wins, whereas a repeated member of the struct itself is an error.
    const std::string keys_a_false =
        c_as(R"("keys_confirmed":{})", R"("keys_confirmed":{"a":false})");
    const std::string opt_k_b = c2_as(R"("options":{})", R"("options":{"k":"b"})");
    const std::string salt_s = c_as(R"("salt":"")", R"("salt":"s")");
    const std::string nat_m1 = c2_as(R"("nat_type":0)", R"("nat_type":-1)");
    // The smallest i32 is kept, while 2147483648, one above the largest, falls back to 0 like any
    // other unusable number.
    const std::string nat_min = c2_as(R"("nat_type":0)", R"("nat_type":-2147483648)");
    // A struct may also be given as a sequence, which fills its members in order: "a", "b" and "c"
    // become id, enc_id and password, and the members not reached keep their defaults. The first
    // half has seven members, so an eighth element is an error.
    const std::string id_abc =
        c_as(R"({"enc_id":"","password":"")", R"({"id":"a","enc_id":"b","password":"c")");
    // The same text as socks_empty, reached another way: a proxy of 5 falls back to an empty text
    // while the setting around it stays present.
    const std::string socks_proxy_empty = socks_empty;

    // Not static like the other tables, since its expected results are built from strings local to
    // this test. Where a bad member holds a list or an object, such as "id":[1], the forms differ:
    // one stops with a syntax error at the nested value, another skips it and keeps the default. A
    // repeated name fails even if its first value was unusable, as with "id":5 followed by
    // "id":"a". The "socks" member is less lenient than its own members: a text or a number in its
    // place is an error, not a default.
    const Case cases[] = {
        {"SyncConfig", "null", "= null", ""},
        {"SyncConfig", "[{},{}]", all_defaults, ""},
        {"SyncConfig", "[[],[]]", all_defaults, ""},
        {"SyncConfig", "[{\"x\":[1,{\"y\":[]}],\"ID\":\"x\"},{\"zz\":null}]", all_defaults, ""},
        {"SyncConfig", "[]", "! invalid length 0, expected a tuple of size 2", ""},
        {"SyncConfig", "[{}]", "! invalid length 1, expected a tuple of size 2", ""},
        {"SyncConfig", "{}", "! invalid type: map, expected a tuple of size 2", ""},
        {"SyncConfig", "[{},{},{}]", "! trailing characters",
         "! invalid length 3, expected 2 elements in sequence"},
        {"SyncConfig", "[{},{},]", "! trailing comma", "! trailing comma"},
        {"SyncConfig", "[null,{}]", "! invalid type: null, expected struct Config", ""},
        {"SyncConfig", "[\"x\",{}]", "! invalid type: string \"x\", expected struct Config", ""},
        {"SyncConfig", "[{},true]", "! invalid type: boolean `true`, expected struct Config2", ""},
        {"SyncConfig", "[{} {}]", "! expected `,` or `]`", "! expected `,` or `]`"},
        {"SyncConfig", "[{\"id\":5},{}]", all_defaults, ""},
        {"SyncConfig", "[{\"id\":5,\"id\":\"a\"},{}]", "! duplicate field `id`", ""},
        {"SyncConfig", "[{\"salt\":\"s\",\"enc_id\":\"\"},{}]", salt_s, ""},
        {"SyncConfig", "[{\"id\":[1]},{}]", "! expected `,` or `}`", all_defaults},
        {"SyncConfig", "[[[1]],{}]", "! expected `,` or `]`", all_defaults},
        {"SyncConfig", "[{\"id\":{}},{}]", "! expected `,` or `}`", all_defaults},
        {"SyncConfig", "[[\"a\",\"b\",\"c\"],{}]", id_abc, ""},
        {"SyncConfig", "[[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\"],{}]",
         "! trailing characters", "! invalid length 8, expected 7 elements in sequence"},
        {"SyncConfig", "[{},{\"nat_type\":2147483648}]", all_defaults, ""},
        {"SyncConfig", "[{},{\"nat_type\":2.0}]", all_defaults, ""},
        {"SyncConfig", "[{},{\"nat_type\":1.5}]", all_defaults, ""},
        {"SyncConfig", "[{},{\"nat_type\":\"5\"}]", all_defaults, ""},
        {"SyncConfig", "[{},{\"nat_type\":null}]", all_defaults, ""},
        {"SyncConfig", "[{},{\"nat_type\":4294967296}]", all_defaults, ""},
        {"SyncConfig", "[{},{\"nat_type\":-1}]", nat_m1, ""},
        {"SyncConfig", "[{},{\"nat_type\":-2147483648}]", nat_min, ""},
        {"SyncConfig", "[{\"key_confirmed\":1},{}]", all_defaults, ""},
        {"SyncConfig", "[{\"key_confirmed\":null},{}]", all_defaults, ""},
        {"SyncConfig", "[{\"key_confirmed\":\"true\"},{}]", all_defaults, ""},
        {"SyncConfig", "[{\"key_pair\":[[1,2,3],[]]},{}]", kp123, ""},
        {"SyncConfig", "[{\"key_pair\":[[1]]},{}]", all_defaults, ""},
        {"SyncConfig", "[{\"key_pair\":[[1]],\"salt\":\"s\"},{}]", salt_s, ""},
        {"SyncConfig", "[{\"key_pair\":[[1],[256]]},{}]", all_defaults, ""},
        {"SyncConfig", "[{\"key_pair\":[[1],[2],[3]]},{}]", "! expected `,` or `}`", all_defaults},
        {"SyncConfig", "[{\"key_pair\":{}},{}]", "! expected `,` or `}`", all_defaults},
        {"SyncConfig", "[{\"keys_confirmed\":{\"a\":true,\"a\":false}},{}]", keys_a_false, ""},
        {"SyncConfig", "[{\"keys_confirmed\":{\"a\":true,\"b\":1}},{}]", all_defaults, ""},
        // resuming inside the map would read its entries as members of Config: rejected
        {"SyncConfig", "[{\"keys_confirmed\":{\"b\":1,\"a\":true}},{}]",
         "! invalid type: integer `1`, expected a boolean", all_defaults},
        {"SyncConfig", "[{\"keys_confirmed\":[]},{}]", "! expected `,` or `}`", all_defaults},
        {"SyncConfig", "[{},{\"options\":{\"k\":\"a\",\"k\":\"b\"}}]", opt_k_b, ""},
        {"SyncConfig", "[{},{\"options\":{\"k\":1}}]", all_defaults, ""},
        {"SyncConfig", "[{},{\"options\":{\"a\":1,\"serial\":5}}]",
         "! invalid type: integer `1`, expected a string", all_defaults},
        // taken literally, going on inside the map would accept this unbalanced text with
        // serial 5; it is rejected
        {"SyncConfig", "[{},{\"options\":{\"a\":1,\"serial\":5}]",
         "! invalid type: integer `1`, expected a string", "! expected `,` or `}`"},
        {"SyncConfig", "[{},{\"options\":{\"a\":{\"x\":1}}}]", "! expected `,` or `}`",
         all_defaults},
        {"SyncConfig", "[{},{\"socks\":null}]", all_defaults, ""},
        {"SyncConfig", "[{},{\"socks\":{}}]", socks_empty, ""},
        {"SyncConfig", "[{},{\"socks\":[]}]", socks_empty, ""},
        {"SyncConfig", "[{},{\"socks\":{\"proxy\":5}}]", socks_proxy_empty, ""},
        {"SyncConfig", "[{},{\"socks\":\"x\"}]",
         "! invalid type: string \"x\", expected struct Socks5Server", ""},
        {"SyncConfig", "[{},{\"socks\":5}]",
         "! invalid type: integer `5`, expected struct Socks5Server", ""},
        {"SyncConfig", "[{},{\"socks\":{\"proxy\":5,\"proxy\":\"a\"}}]",
         "! duplicate field `proxy`", ""},
        {"SyncConfig", "[{},{\"socks\":[\"a\",\"b\",\"c\",\"d\"]}]", "! trailing characters",
         "! invalid length 4, expected 3 elements in sequence"},
        {"SyncConfig", "[{},{\"socks\":{\"proxy\":[1]}}]", "! expected `,` or `}`", socks_empty},
        {"SyncConfig", "[{\"id\":\"x\" \"salt\":1},{}]", "! expected `,` or `}`",
         "! expected `,` or `}`"},
        {"SyncConfig", "[{\"id\":\"\\q\"},{}]", "! invalid escape", "! invalid escape"},
    };
    // The last two entries, a missing comma and an unknown escape, break the JSON text itself, so
    // no default applies and every form rejects them.
    run(cases);
}

// Here null and {} mean different things: null is no setting and {} is a setting with empty texts.
// SocksWs pairs such an optional setting with a text, so [null,"Y"] is a full value, while a bare
// null leaves out the whole pair.
TEST(PayloadReadTest, ProxySettingPayloads) {
    // As with the configuration, a sequence fills proxy, username and password in that order,
    // unknown names are skipped and missing ones stay empty. The text beside the setting has no
    // fallback: [{},5] fails on the 5.
    static const Case cases[] = {
        {"Socks", "null", "= null", ""},
        {"Socks", "{}", "= {\"proxy\":\"\",\"username\":\"\",\"password\":\"\"}", ""},
        {"Socks", "[\"p\",\"u\",\"w\"]",
         "= {\"proxy\":\"p\",\"username\":\"u\",\"password\":\"w\"}", ""},
        {"Socks", "{\"password\":\"w\",\"proxy\":\"p\",\"other\":[1]}",
         "= {\"proxy\":\"p\",\"username\":\"\",\"password\":\"w\"}", ""},
        {"Socks", "[\"p\",\"u\",\"w\",\"x\"]", "! trailing characters",
         "! invalid length 4, expected 3 elements in sequence"},
        {"Socks", "\"p\"", "! invalid type: string \"p\", expected struct Socks5Server", ""},
        {"Socks", "{\"proxy\":\"a\",\"proxy\":\"b\"}", "! duplicate field `proxy`", ""},
        {"SocksWs", "null", "= null", ""},
        {"SocksWs", "[null,\"Y\"]", "= [null,\"Y\"]", ""},
        {"SocksWs", "[{\"proxy\":\"p\"},\"N\"]",
         "= [{\"proxy\":\"p\",\"username\":\"\",\"password\":\"\"},\"N\"]", ""},
        {"SocksWs", "[{},5]", "! invalid type: integer `5`, expected a string", ""},
        {"SocksWs", "[\"p\",\"x\"]", "! invalid type: string \"p\", expected struct Socks5Server",
         ""},
        {"SocksWs", "[null]", "! invalid length 1, expected a tuple of size 2", ""},
        {"SocksWs", "[]", "! invalid length 0, expected a tuple of size 2", ""},
        {"SocksWs", "[null,\"a\",1]", "! trailing characters",
         "! invalid length 3, expected 2 elements in sequence"},
        {"SocksWs", "{}", "! invalid type: map, expected a tuple of size 2", ""},
    };
    run(cases);
}

// sync_config() has three outcomes to tell apart: a null pointer for another kind of message, a
// pointer to an empty optional for a query, and a pointer to a filled optional for a pair.
TEST(PayloadReadTest, SyncConfigQueryAndPairAreReachableThroughTheInterface) {
    // Leaving out "c" altogether reads as the query, with no explicit null needed.
    auto query = read_data(R"({"t":"SyncConfig"})");
    ASSERT_TRUE(query);
    ASSERT_NE(query->sync_config(), nullptr);
    EXPECT_FALSE(query->sync_config()->has_value());

    auto pair = read_data(
        R"({"t":"SyncConfig","c":[{"id":"123","key_pair":[[1],[2]],"keys_confirmed":{"k":true}},)"
        R"({"rendezvous_server":"rs","serial":3,"socks":{"proxy":"p"},"options":{"a":"b"}}]})");
    ASSERT_TRUE(pair) << pair.error().to_string();
    // The first * follows the pointer and the second opens the optional. The names bind to parts
    // of the message held in `pair`, so they are valid only as long as it is.
    const auto& [config, config2] = **pair->sync_config();
    EXPECT_EQ(config.id, "123");
    // The first list of a key pair is the secret key and the second the public one; distinct bytes
    // are used so that a swap would show.
    EXPECT_EQ(config.key_pair.secret_key, Bytes{1});
    EXPECT_EQ(config.key_pair.public_key, Bytes{2});
    EXPECT_EQ(config.keys_confirmed.at("k"), true);
    EXPECT_EQ(config2.rendezvous_server, "rs");
    EXPECT_EQ(config2.serial, 3);
    ASSERT_TRUE(config2.socks);
    EXPECT_EQ(config2.socks->proxy, "p");
    EXPECT_EQ(config2.options.at("a"), "b");

    EXPECT_EQ(read_data(R"({"t":"Close"})")->sync_config(), nullptr);
}

}  // namespace
}  // namespace lumavane::ipc
