// The struct variants of `Data`: login, chat and permission records and the file-transfer
// results, each case read in the three envelope forms (testing::Case).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ipc/read_helpers.hpp"

namespace lumavane::ipc {
namespace {

using testing::Case;
using testing::outcome;
using testing::run;
using testing::tag_first;

// Chat and permission records must arrive as JSON objects: each array, bare string or null here is
// refused with the variant's name, even an array that holds the right value. Members may come in
// any order and unknown ones are skipped, but the expected text has them in the writer's order, so
// {"enabled":false,"name":"file"} comes back with "name" first.
TEST(RecordReadTest, ChatAndPermissionRecords) {
    // The number after @ counts from 1 at the payload's first byte. In {"text":"a","text":5} the
    // second name takes up bytes 13 to 18, so the duplicate is reported at its closing quote, @18.
    // A missing field is reported at the closing brace, which in {"enabled":true} is byte 16. The
    // row with "text":[} needs its own buffered outcome: with "c" first the whole payload is
    // parsed before any field is matched, so the syntax error at byte 21 comes before the
    // duplicate.
    static const Case cases[] = {
        {"ChatMessage", R"({"text":"hi"})", R"(= {"text":"hi"})", ""},
        {"ChatMessage", R"([1])",
         "! invalid type: sequence, expected struct variant Data::ChatMessage @1", ""},
        {"ChatMessage", R"([])",
         "! invalid type: sequence, expected struct variant Data::ChatMessage @1", ""},
        {"ChatMessage", R"(["hi"])",
         "! invalid type: sequence, expected struct variant Data::ChatMessage @1", ""},
        {"ChatMessage", R"("hi")",
         "! invalid type: string \"hi\", expected struct variant Data::ChatMessage @4", ""},
        {"ChatMessage", R"({})", "! missing field `text` @2", ""},
        // a second "text" fails as its name is read, whatever its value
        {"ChatMessage", R"({"text":"a","text":5})", "! duplicate field `text` @18", ""},
        {"ChatMessage", R"({"text":"a","text":[})", "! duplicate field `text` @18",
         "! expected value @21"},
        // names are exact: "Text" is another member, skipped
        {"ChatMessage", R"({"Text":"a"})", "! missing field `text` @12", ""},
        {"ChatMessage", R"({"\u0074ext":"a"})", R"(= {"text":"a"})", ""},
        {"ChatMessage", R"({"x":[1,{"y":null}],"text":"a","z":{"t":[]}})", R"(= {"text":"a"})", ""},
        {"ChatMessage", R"({"text":5})", "! invalid type: integer `5`, expected a string @9", ""},
        {"ChatMessage", R"({"text":null})", "! invalid type: null, expected a string @12", ""},
        {"ChatMessage", R"({"text":"a",})", "! trailing comma @13", ""},
        {"ChatMessage", R"({"x":[1,],"text":"a"})", "! trailing comma @9", ""},
        {"ChatMessage", R"({"text" "a"})", "! expected `:` @9", ""},
        {"ChatMessage", R"({"text":"a" "x":1})", "! expected `,` or `}` @13", ""},
        {"SwitchPermission", R"(null)",
         "! invalid type: null, expected struct variant Data::SwitchPermission @4", ""},
        {"SwitchPermission", R"({"enabled":true})", "! missing field `name` @16", ""},
        {"SwitchPermission", R"({"name":"n"})", "! missing field `enabled` @12", ""},
        {"SwitchPermission", R"({"enabled":false,"name":"file"})",
         R"(= {"name":"file","enabled":false})", ""},
        {"SwitchPermission", R"({"name":"n","enabled":1})",
         "! invalid type: integer `1`, expected a boolean @23", ""},
        {"SwitchPermission", R"({"name":"n","enabled":"true"})",
         "! invalid type: string \"true\", expected a boolean @28", ""},
        {"SwitchPermission", R"({"name":"n","enabled":tru})", "! expected ident @26", ""},
    };
    run(cases);
}

// The 19 members of a login, in declaration order.
const std::vector<std::string> kLoginMembers = {R"("id":-7)",
                                                R"("is_file_transfer":true)",
                                                R"("is_view_camera":false)",
                                                R"("is_terminal":true)",
                                                R"("peer_id":"123456789")",
                                                R"("name":"desk\n")",
                                                R"("avatar":"")",
                                                R"("authorized":true)",
                                                R"("port_forward":"")",
                                                R"("keyboard":true)",
                                                R"("clipboard":false)",
                                                R"("audio":true)",
                                                R"("file":false)",
                                                R"("file_transfer_enabled":true)",
                                                R"("restart":false)",
                                                R"("recording":true)",
                                                R"("block_input":false)",
                                                R"("privacy_mode":true)",
                                                R"("from_switch":false)"};

// Joins ready-made "name":value texts into one object in the order given, without checking them,
// so callers can also build objects with repeated, unknown or absent members. An empty list gives
// {}.
std::string login_object(const std::vector<std::string>& members) {
    std::string s = "{";
    // The size is 1 only while s holds just the opening brace, so the first member gets no comma.
    // The parentheses are needed: + binds tighter than ?:, and without them each later member
    // would add a comma and lose its text.
    for (const auto& m : members) s += (s.size() > 1 ? "," : "") + m;
    return s + "}";
}

// The login members less the named ones, still in declaration order. A name that matches no member
// drops nothing, so a misspelt one leaves the object complete and the case that expects a missing
// field fails.
std::vector<std::string> login_without(std::initializer_list<std::string_view> names) {
    std::vector<std::string> out;
    for (const auto& m : kLoginMembers) {
        bool drop = false;
        // Skips the opening quote and compares the name together with its closing quote, so that a
        // name which is only a prefix does not match. For "file", the five characters taken from
        // "file_transfer_enabled" are file_ and not file", so that member stays.
        for (auto n : names) drop |= m.substr(1, n.size() + 1) == std::string(n) + "\"";
        if (!drop) out.push_back(m);
    }
    return out;
}

// Variations on one complete login. The accepted ones must all be written back as the same text,
// so kLoginMembers has to keep the order and the exact spelling that the writer uses. The refused
// ones differ from the complete login in what they leave out, widen or repeat.
TEST(RecordReadTest, LoginMembersInAnyOrderEveryOneRequired) {
    const std::string written = login_object(kLoginMembers);
    std::vector<std::string> reversed(kLoginMembers.rbegin(), kLoginMembers.rend());
    std::vector<std::string> extra = kLoginMembers;
    // Goes in between "peer_id" and "name". The skipped value holds an "id" of its own, which must
    // not count as a second "id" of the login.
    extra.insert(extra.begin() + 5, R"("unknown":[{"id":1}])");
    std::string escaped = written;
    // Position 1 is just past the brace, and the four characters replaced are "id" with its
    // quotes, so this relies on "id" being the first member. The raw string keeps the backslash,
    // which leaves the escape for the reader to decode before it matches the name.
    escaped.replace(1, 4, R"("\u0069d")");
    const std::string wrote = "= " + written;
    // Two members are absent and the error names "is_terminal", the one declared first. Leaving
    // out "from_switch" below checks that the last member is required too.
    const std::string missing_terminal = login_object(login_without({"is_terminal", "name"}));
    const std::string missing_last = login_object(login_without({"from_switch"}));
    std::vector<std::string> wide = kLoginMembers;
    // One more than the largest i32, 2147483647. The error stands on the number's last digit:
    // {"id": takes six bytes and the number ten, hence @16.
    wide[0] = R"("id":2147483648)";
    std::vector<std::string> twice = kLoginMembers;
    // The repeated "id" also has a value of the wrong type. The expected error is the duplicate,
    // which shows that the name is checked before the value is read.
    twice.push_back(R"("id":"x")");
    const std::string reversed_text = login_object(reversed);
    const std::string extra_text = login_object(extra);
    const std::string wide_text = login_object(wide);
    const std::string twice_text = login_object(twice);
    // Rows whose error has no @N are compared by message alone, since run_case then drops the
    // position from the outcome as well. That suits the long login texts, where a column would
    // change with any sample value.
    const Case cases[] = {
        {"Login", written, wrote, ""},
        {"Login", reversed_text, wrote, ""},
        {"Login", extra_text, wrote, ""},
        {"Login", escaped, wrote, ""},
        {"Login", missing_terminal, "! missing field `is_terminal`", ""},
        {"Login", missing_last, "! missing field `from_switch`", ""},
        {"Login", wide_text, "! invalid value: integer `2147483648`, expected i32 @16", ""},
        {"Login", twice_text, "! duplicate field `id`", ""},
        {"Login", "{}", "! missing field `id` @2", ""},
        {"Login", "5", "! invalid type: integer `5`, expected struct variant Data::Login @1", ""},
    };
    run(cases);
}

// Records of the file-transfer replies, with the limits of their numeric fields and the order in
// which errors are found. When several fields are absent the first in declaration order is named:
// {"id":1,"result":{"Ok":[]}} lacks both "conn_id" and "path", and "conn_id" is reported.
TEST(RecordReadTest, FileTransferResults) {
    // The u64 rows stand on both sides of the limit. 18446744073709551615 is read and written back
    // exactly, while one more is treated as a floating point number and refused by type. 1.0 is
    // refused although it is whole, and -1 is refused as a value, not as a type. A bad value is
    // reported where it stands, before the check for absent fields, so the row with the oversized
    // "file_size" needs no "is_resume" or "conn_id".
    static const Case cases[] = {
        {"ReadJobInitResult",
         R"({"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Ok":[]}})",
         R"(= {"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Ok":[]}})", ""},
        {"ReadJobInitResult",
         R"({"result":{"Err":"gone"},"conn_id":-3,"include_hidden":false,"file_num":0,"id":2})",
         R"(= {"id":2,"file_num":0,"include_hidden":false,"conn_id":-3,"result":{"Err":"gone"}})",
         ""},
        {"ReadJobInitResult", R"({"id":1,"file_num":2,"include_hidden":true,"conn_id":3})",
         "! missing field `result` @55", ""},
        {"ReadJobInitResult", R"([1,2,true,3,{"Ok":[]}])",
         "! invalid type: sequence, expected struct variant Data::ReadJobInitResult @1", ""},
        // a second "result" fails before its value is read
        {"AllFilesResult", R"({"id":1,"conn_id":2,"path":"/p","result":{"Ok":[1]},"result":5})",
         "! duplicate field `result` @60", ""},
        {"AllFilesResult", R"({"id":1,"result":{"Ok":[]}})", "! missing field `conn_id` @27", ""},
        {"AllFilesResult", R"({"id":1,"conn_id":2,"path":"/p"})", "! missing field `result` @32",
         ""},
        {"AllFilesResult", R"({"id":1,"conn_id":2,"path":"/p","result":{"Ok":[0,255]}})",
         R"(= {"id":1,"conn_id":2,"path":"/p","result":{"Ok":[0,255]}})", ""},
        {"FileReadDone", R"({"id":1,"file_num":2,"conn_id":3})",
         R"(= {"id":1,"file_num":2,"conn_id":3})", ""},
        {"FileReadDone", R"([1,2,3])",
         "! invalid type: sequence, expected struct variant Data::FileReadDone @1", ""},
        {"FileReadError", R"({"id":1,"file_num":2,"err":"disk full","conn_id":3})",
         R"(= {"id":1,"file_num":2,"err":"disk full","conn_id":3})", ""},
        {"FileReadError", R"({"id":1,"file_num":2,"err":7,"conn_id":3})",
         "! invalid type: integer `7`, expected a string @28", ""},
        // the block never travels: a member of that name is skipped like any other
        {"FileBlockFromCM",
         R"({"id":1,"file_num":2,"block":[1,2,3],"compressed":true,"conn_id":3})",
         R"(= {"id":1,"file_num":2,"compressed":true,"conn_id":3})", ""},
        {"FileBlockFromCM", R"({"id":1,"file_num":2,"conn_id":3})",
         "! missing field `compressed` @33", ""},
        {"FileDigestFromCM",
         R"({"id":1,"file_num":2,"last_modified":0,"file_size":18446744073709551615,"is_resume":true,"conn_id":3})",
         R"(= {"id":1,"file_num":2,"last_modified":0,"file_size":18446744073709551615,"is_resume":true,"conn_id":3})",
         ""},
        {"FileDigestFromCM",
         R"({"id":1,"file_num":2,"last_modified":0,"file_size":18446744073709551616})",
         "! invalid type: floating point `1.8446744073709552e19`, expected u64 @71", ""},
        {"FileDigestFromCM", R"({"id":1,"file_num":2,"last_modified":1.0})",
         "! invalid type: floating point `1.0`, expected u64 @40", ""},
        {"FileDigestFromCM", R"({"id":1,"file_num":2,"last_modified":-1})",
         "! invalid value: integer `-1`, expected u64 @39", ""},
        {"FileDigestFromCM",
         R"({"id":1,"file_num":2,"last_modified":5,"file_size":6,"is_resume":false})",
         "! missing field `conn_id` @71", ""},
    };
    run(cases);
}

// The nested result is an enum written as a map with one key, and its errors differ by path. Read
// straight from the text, a wrong shape gives "expected value"; read from a buffered value, the
// message can name what was found, such as a map without exactly one key. The comparison uses
// outcome, so only messages count here and no positions.
TEST(RecordReadTest, BytesResultOnBothPaths) {
    // the "result" of a ReadJobInitResult around each case
    auto job = [](std::string_view result) {
        // The other members are valid and stand in the writer's order, so an error can come only
        // from the result, and the same function also builds the expected text.
        return R"({"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":)" +
               std::string(result) + "}";
    };
    // The views point at string literals, which outlive the loop below.
    struct Result {
        std::string_view result;
        // Otherwise either the result as the writer writes it, for input with extra spaces, or a
        // complete "! " outcome.
        std::string_view direct;    // "=" when it reads back as given
        std::string_view buffered;  // empty: as `direct`
    } results[] = {
        {R"({"Ok":[]})", "=", ""},
        {R"({"Ok":[0,255]})", "=", ""},
        {R"({"Err":"bad"})", "=", ""},
        {R"( { "Err" : "bad" } )", R"({"Err":"bad"})", ""},
        {R"({"Ok":[256]})", "! invalid value: integer `256`, expected u8", ""},
        {R"({"Err":[1]})", "! invalid type: sequence, expected a string", ""},
        {R"("Ok")", "! invalid type: unit variant, expected newtype variant", ""},
        {R"("Err")", "! invalid type: unit variant, expected newtype variant", ""},
        {R"("ok")", "! unknown variant `ok`, expected `Ok` or `Err`", ""},
        {R"({"ERR":"x"})", "! unknown variant `ERR`, expected `Ok` or `Err`", ""},
        {R"({})", "! expected value", "! invalid value: map, expected map with a single key"},
        {R"({"Ok":[1],"Err":"x"})", "! expected value",
         "! invalid value: map, expected map with a single key"},
        {R"(null)", "! expected value", "! invalid type: null, expected string or map"},
        {R"([])", "! expected value", "! invalid type: sequence, expected string or map"},
        {R"({"Ok":[1]} )", R"({"Ok":[1]})", ""},
        {R"({"Ok" [1]})", "! expected `:`", "! expected `:`"},
        {R"({"Ok":[1] "x"})", "! expected value", "! expected `,` or `}`"},
    };
    for (const auto& k : results) {
        const std::string text = job(k.result);
        std::string direct(k.direct);
        // The shorthand has to be expanded before the next line, which wraps whatever is not an
        // error into a full message. For {"Ok":[]} the expected text becomes "= " and the whole
        // ReadJobInitResult envelope around it.
        if (direct == "=") direct = std::string(k.result);
        if (direct[0] != '!') direct = "= " + tag_first("ReadJobInitResult", job(direct));
        // An empty column takes the expanded form of direct. A filled one is used as it stands, so
        // it must be a complete outcome; "=" is not expanded here.
        const std::string buffered = k.buffered.empty() ? direct : std::string(k.buffered);
        EXPECT_EQ(outcome(tag_first("ReadJobInitResult", text)), direct) << k.result;
        EXPECT_EQ(outcome(testing::array_form("ReadJobInitResult", text)), direct) << k.result;
        // The tag comes last in this form, so the payload is buffered before its type is known.
        EXPECT_EQ(outcome(testing::content_first("ReadJobInitResult", text)), buffered)
            << k.result << " (c first)";
    }
}

}  // namespace
}  // namespace lumavane::ipc
