// The file-transfer commands carried in `FS`: the nested envelope, the 17 struct variants and
// `SendConfirm`, each case read in the three forms of the outer envelope (testing::Case).
#include <gtest/gtest.h>

#include "ipc/read_helpers.hpp"

namespace lumavane::ipc {
namespace {

using testing::Case;
using testing::outcome;
using testing::run;

// Feeds command texts to the reader and compares the outcome as text: `= ` with the command
// written back in its normal form, or `! ` with the error message and, after `@`, the number of
// characters read when it arose. The tests work from the outside in: first the tag and content
// envelope, then the record inside it, then file lists and bytes, and last the commands that must
// come back exactly as written. The tables go through run, while the last test calls outcome
// itself. This constant holds only the inner record, with its members in the order the writer
// uses, so it has to be wrapped before it can be read as a command.
constexpr std::string_view kNewWrite =
    R"({"path":"/d","id":7,"file_num":0,"files":[["a",1024],["b",0]],"overwrite_detection":true,"total_size":1024,"conn_id":3})";

// The envelope is accepted as an object in either member order, with unknown members skipped, or
// as an array of exactly two elements, tag first. Whatever form came in, the result is written as
// an object with `t` before `c`. A missing `t` or `c` is an error even for `SendConfirm`, whose
// content is a plain list.
TEST(FsReadTest, EnvelopeForms) {
    // The last text of a row is filled in where a buffered envelope gives another outcome than a
    // direct read. Positions count characters from 1: `{"t":"CancelWrite"}` has 19, and the
    // missing `c` is noticed only at the closing brace, hence @19. A duplicate is noticed sooner,
    // right after the second key: `{"t":"WriteDone",` takes 17 characters and `"t"` three more,
    // hence @20, before the second value is looked at. A change to the wording or to the moment of
    // detection shows up here as a mismatch.
    static const Case cases[] = {
        {"FS", R"({"t":"CancelWrite","c":{"id":7}})", R"(= {"t":"CancelWrite","c":{"id":7}})", ""},
        {"FS", R"({"c":{"id":7},"t":"CancelWrite"})", R"(= {"t":"CancelWrite","c":{"id":7}})", ""},
        {"FS", R"(["CancelWrite",{"id":7}])", R"(= {"t":"CancelWrite","c":{"id":7}})", ""},
        {"FS", R"({"x":{"t":1},"t":"CancelWrite","y":[],"c":{"id":7},"z":null})",
         R"(= {"t":"CancelWrite","c":{"id":7}})", ""},
        {"FS", R"({"t":"CancelWrite"})", "! missing field `c` @19", ""},
        {"FS", R"({"t":"SendConfirm"})", "! missing field `c` @19", ""},
        {"FS", R"({"c":{"id":7}})", "! missing field `t` @14", ""},
        {"FS", R"({"t":"WriteDone","t":"WriteDone","c":{}})", "! duplicate field `t` @20", ""},
        {"FS", R"({"c":{},"c":{},"t":"WriteDone"})", "! duplicate field `c` @11", ""},
        {"FS", R"(["CancelWrite",{"id":7},0])", "! trailing characters @25",
         "! invalid length 3, expected 2 elements in sequence"},
        {"FS", R"(["CancelWrite",{"id":7},])", "! trailing comma @25", ""},
        {"FS", R"([])", "! invalid length 0, expected adjacently tagged enum FS @2", ""},
        {"FS", R"(["CancelWrite"])", "! invalid length 1, expected adjacently tagged enum FS @15",
         ""},
        {"FS", R"("CancelWrite")",
         "! invalid type: string \"CancelWrite\", expected adjacently tagged enum FS @13", ""},
        {"FS", R"(null)", "! invalid type: null, expected adjacently tagged enum FS @4", ""},
        // names are exact and every one is listed
        {"FS", R"({"t":"newwrite","c":{}})",
         "! unknown variant `newwrite`, expected one of `ReadEmptyDirs`, `ReadDir`, `RemoveDir`, "
         "`RemoveFile`, `CreateDir`, `NewWrite`, `CancelWrite`, `WriteBlock`, `WriteDone`, "
         "`WriteError`, `WriteOffset`, `CheckDigest`, `SendConfirm`, `Rename`, `ReadFile`, "
         "`CancelRead`, `SendConfirmForRead`, `ReadAllFiles` @15",
         ""},
        // an index stands for the tag only in the array form of a buffered envelope
        {"FS",
         R"([11,{"id":1,"file_num":2,"file_size":3,"last_modified":4,"is_upload":true,"is_resume":false}])",
         "! invalid type: integer `11`, expected variant identifier @3",
         R"(= {"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":3,"last_modified":4,"is_upload":true,"is_resume":false}})"},
        {"FS", R"([18,{}])", "! invalid type: integer `18`, expected variant identifier @3",
         "! invalid value: integer `18`, expected variant index 0 <= i < 18"},
        {"FS", R"([-1,{}])", "! invalid type: integer `-1`, expected variant identifier @3",
         "! invalid type: integer `-1`, expected variant identifier"},
        {"FS", R"([{"WriteDone":null},{}])", "! invalid type: map, expected variant identifier @2",
         "! invalid type: map, expected variant identifier"},
        // the tag as a one-member object
        {"FS", R"({"t":{"WriteDone":null},"c":{"id":1,"file_num":2}})",
         R"(= {"t":"WriteDone","c":{"id":1,"file_num":2}})", ""},
        {"FS", R"({"t":{"WriteDone":{}},"c":{"id":1,"file_num":2}})",
         "! invalid type: map, expected unit @19",
         R"(= {"t":"WriteDone","c":{"id":1,"file_num":2}})"},
        {"FS", R"({"t":{"ReadDir":1},"c":{}})", "! invalid type: integer `1`, expected unit @17",
         ""},
        {"FS", R"({"t":{"WriteDone":null,"x":1},"c":{}})", "! expected value @23",
         "! invalid value: map, expected map with a single key"},
        {"FS", R"({"t":{},"c":{}})", "! expected value @7",
         "! invalid value: map, expected map with a single key"},
        {"FS", R"({"t":5,"c":{}})", "! expected value @6",
         "! invalid type: integer `5`, expected string or map"},
        {"FS", R"({"t":["WriteDone"],"c":{}})", "! expected value @6",
         "! invalid type: sequence, expected string or map"},
    };
    // A row holds one input but stands for several readings of it, so a failure may concern just
    // one form of the outer envelope.
    run(cases);
}

// Record members may come in any order and are written back in a fixed one, so `include_hidden`
// before `dir` returns with `dir` first. Unlike the envelope, a struct variant has no array form:
// `[7]` is refused for `CancelWrite` although it holds a fitting value. Names are case-sensitive,
// so `Id` counts as an unknown member and `id` is then reported missing.
TEST(FsReadTest, RecordContents) {
    // Missing members are reported at the closing brace, and the first one in the record's own
    // order is named: with only `files` given, `NewWrite` complains about `path`. Unknown members
    // are skipped but still parsed, so `[1,}` under `extra` fails at the brace, character 43.
    // Range rows sit on the edge: 4294967295 fits u32 and 4294967296 does not, 2147483648 is one
    // too many for i32. No value is converted: `7.0` and `"7"` are not integers, 1 is not a
    // boolean and null is not a string.
    static const Case cases[] = {
        {"FS", R"({"t":"ReadDir","c":{"include_hidden":true,"dir":"/home"}})",
         R"(= {"t":"ReadDir","c":{"dir":"/home","include_hidden":true}})", ""},
        {"FS", R"({"t":"WriteDone","c":[1,2]})",
         "! invalid type: sequence, expected struct variant FS::WriteDone @22", ""},
        {"FS", R"({"t":"WriteDone","c":null})",
         "! invalid type: null, expected struct variant FS::WriteDone @25", ""},
        {"FS", R"({"t":"CancelWrite","c":[7]})",
         "! invalid type: sequence, expected struct variant FS::CancelWrite @24", ""},
        {"FS", R"({"t":"NewWrite","c":{"files":[]}})", "! missing field `path` @32", ""},
        {"FS",
         R"({"t":"NewWrite","c":{"path":"/d","id":7,"file_num":0,"files":[],"overwrite_detection":true,"total_size":1024}})",
         "! missing field `conn_id` @109", ""},
        {"FS", R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":3,"last_modified":4}})",
         "! missing field `is_upload` @76", ""},
        {"FS", R"({"t":"RemoveFile","c":{"file_num":1}})", "! missing field `path` @36", ""},
        {"FS", R"({"t":"WriteDone","c":{"id":1,"file_num":2,"id":3}})",
         "! duplicate field `id` @46", ""},
        {"FS", R"({"t":"CancelWrite","c":{"id":7,"id":8}})", "! duplicate field `id` @35", ""},
        {"FS", R"({"t":"CancelRead","c":{"id":1,"conn_id":2,"x":[1,{"y":null}]}})",
         R"(= {"t":"CancelRead","c":{"id":1,"conn_id":2}})", ""},
        {"FS", R"({"t":"CancelRead","c":{"Id":1,"conn_id":2}})", "! missing field `id` @42", ""},
        {"FS", R"({"t":"CancelWrite","c":{"id":7,"extra":[1,}})", "! expected value @43", ""},
        {"FS", R"({"t":"CancelWrite","c":{}})", "! missing field `id` @25", ""},
        // integer ranges
        {"FS", R"({"t":"WriteOffset","c":{"id":-1,"file_num":0,"offset_blk":4294967295}})",
         R"(= {"t":"WriteOffset","c":{"id":-1,"file_num":0,"offset_blk":4294967295}})", ""},
        {"FS", R"({"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":4294967296}})",
         "! invalid value: integer `4294967296`, expected u32 @67", ""},
        {"FS", R"({"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":-1}})",
         "! invalid value: integer `-1`, expected u32 @59", ""},
        {"FS", R"({"t":"CancelWrite","c":{"id":2147483648}})",
         "! invalid value: integer `2147483648`, expected i32 @39", ""},
        {"FS", R"({"t":"CancelWrite","c":{"id":7.0}})",
         "! invalid type: floating point `7.0`, expected i32 @32", ""},
        {"FS", R"({"t":"CancelWrite","c":{"id":"7"}})",
         "! invalid type: string \"7\", expected i32 @32", ""},
        {"FS", R"({"t":"RemoveDir","c":{"path":"/p","id":1,"recursive":1}})",
         "! invalid type: integer `1`, expected a boolean @54", ""},
        {"FS", R"({"t":"Rename","c":{"id":1,"path":null,"new_name":"n"}})",
         "! invalid type: null, expected a string @37", ""},
    };
    // The same comparison as for the envelope table; errors inside the record carry positions
    // counted from the start of the whole command, not from the start of the record.
    run(cases);
}

// Covers the two kinds of content that are more than plain members: the name and size pairs of
// `NewWrite`, and bytes. Bytes differ by command: `data` of `WriteBlock` takes a string or a list
// of numbers, while `SendConfirm` takes the list alone and refuses `"ab"`.
TEST(FsReadTest, FileListsAndByteContents) {
    // Puts a file list into an otherwise complete `NewWrite`, so that an error can come only from
    // the list. The text before the list is 61 characters long, which gives the positions below:
    // in `[["a"]]` the inner bracket closes at 61 + 6 = 67, and in `[[]]` at 61 + 3 = 64. Changing
    // a member ahead of `files` shifts all of them.
    auto new_write = [](std::string_view files) {
        // The std::string in the middle makes both additions string concatenations; two literals
        // could not be added. The total size is the largest u64, so each accepted list also shows
        // that the full range survives reading and writing.
        return R"({"t":"NewWrite","c":{"path":"/d","id":7,"file_num":0,"files":)" +
               std::string(files) +
               R"(,"overwrite_detection":true,"total_size":18446744073709551615,"conn_id":3}})";
    };
    // Two well-formed pairs, already in the writer's form, so the same text serves as input and as
    // expected result.
    const std::string two = new_write(R"([["a",1],["b",2]])");
    const std::string none = new_write("[]");
    // An entry is a fixed pair: too short is reported at its closing bracket, with the number of
    // elements found.
    const std::string one_item = new_write(R"([["a"]])");
    const std::string empty_entry = new_write(R"([[]])");
    const std::string negative = new_write(R"([["a",-1]])");
    // An extra element and a bare trailing comma are different errors, both met at character 70,
    // where a closing bracket was due.
    const std::string three = new_write(R"([["a",1,2]])");
    const std::string three_comma = new_write(R"([["a",1,]])");
    const std::string object_entry = new_write(R"([{"name":"a"}])");
    const std::string not_list = new_write(R"("a")");
    const std::string entry_string = new_write(R"(["a"])");
    const std::string two_w = "= " + two;
    const std::string none_w = "= " + none;
    // Built from the local strings above, so this table is not static as the earlier ones are; the
    // strings outlive the run. String data becomes its byte values, `hi` giving 104 and 105, and
    // is written back as a list whichever form came in. An element must fit u8, so 256 is refused
    // in `data` and in `SendConfirm` alike. The tab row is the one input here that succeeds
    // directly, as byte 9 between 97 and 98, and fails when buffered.
    const Case cases[] = {
        {"FS", two, two_w, ""},
        {"FS", none, none_w, ""},
        {"FS", one_item, "! invalid length 1, expected a tuple of size 2 @67", ""},
        {"FS", empty_entry, "! invalid length 0, expected a tuple of size 2 @64", ""},
        {"FS", negative, "! invalid value: integer `-1`, expected u64 @69", ""},
        {"FS", three, "! trailing characters @70",
         "! invalid length 3, expected 2 elements in sequence"},
        {"FS", three_comma, "! trailing comma @70", ""},
        {"FS", object_entry, "! invalid type: map, expected a tuple of size 2 @63", ""},
        {"FS", entry_string, "! invalid type: string \"a\", expected a tuple of size 2 @65", ""},
        {"FS", not_list, "! invalid type: string \"a\", expected a sequence @64", ""},
        {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"hi","compressed":false}})",
         R"(= {"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[104,105],"compressed":false}})",
         ""},
        {"FS",
         R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[104,105],"compressed":false}})",
         R"(= {"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[104,105],"compressed":false}})",
         ""},
        {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"","compressed":true}})",
         R"(= {"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[],"compressed":true}})", ""},
        {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[256],"compressed":true}})",
         "! invalid value: integer `256`, expected u8 @54", ""},
        {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":5,"compressed":true}})",
         "! invalid type: integer `5`, expected byte array @51", ""},
        // a raw control byte is kept on the direct path; buffering decodes the string strictly
        {"FS",
         "{\"t\":\"WriteBlock\",\"c\":{\"id\":1,\"file_num\":2,\"data\":\"a\tb\",\"compressed\":"
         "true}}",
         R"(= {"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[97,9,98],"compressed":true}})",
         "! control character (\\u0000-\\u001F) found while parsing a string @53"},
        {"FS", R"({"t":"SendConfirm","c":[8,1]})", R"(= {"t":"SendConfirm","c":[8,1]})", ""},
        {"FS", R"({"t":"SendConfirm","c":[]})", R"(= {"t":"SendConfirm","c":[]})", ""},
        {"FS", R"({"t":"SendConfirm","c":"ab"})",
         "! invalid type: string \"ab\", expected a sequence @27", ""},
        {"FS", R"({"t":"SendConfirm","c":{}})", "! invalid type: map, expected a sequence @24", ""},
        {"FS", R"({"t":"SendConfirm","c":[256]})",
         "! invalid value: integer `256`, expected u8 @27", ""},
    };
    // Has to run while the composed strings are still in scope.
    run(cases);
}

// A command in the writer's own form must survive reading and writing without any change. The
// samples include the lowest i32, a connection number of -1, escaped quotes in a path and an empty
// `dir`, so a lost sign, a dropped escape or an omitted empty member would show.
TEST(FsReadTest, WrittenFormsReadBackUnchanged) {
    for (
        std::string_view c :
        {std::string_view(R"({"t":"ReadEmptyDirs","c":{"dir":"","include_hidden":false}})"),
         std::string_view(
             R"({"t":"RemoveDir","c":{"path":"/p","id":-2147483648,"recursive":true}})"),
         std::string_view(R"({"t":"CreateDir","c":{"path":"\"q\"","id":0}})"),
         std::string_view(R"({"t":"WriteError","c":{"id":1,"file_num":2,"err":"full"}})"),
         std::string_view(
             R"({"t":"ReadFile","c":{"path":"/f","id":1,"file_num":2,"include_hidden":true,"conn_id":3,"overwrite_detection":false}})"),
         std::string_view(
             R"({"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,"offset_blk":0,"conn_id":-1}})"),
         std::string_view(
             R"({"t":"ReadAllFiles","c":{"path":"/","id":1,"include_hidden":false,"conn_id":2}})")}) {
        // The same text is input and expectation, so it must be in the writer's member order
        // before it is read.
        const std::string text = testing::tag_first("FS", c);
        EXPECT_EQ(outcome(text), "= " + text);
    }
    // Wraps the bare record in its envelope; the closing brace added at the end belongs to the
    // envelope, since the record brings its own.
    const std::string nw = testing::tag_first(
        "FS", std::string(R"({"t":"NewWrite","c":)") + std::string(kNewWrite) + "}");
    // The list has an entry of size 0, which must be kept as a pair and not dropped.
    EXPECT_EQ(outcome(nw), "= " + nw);
}

}  // namespace
}  // namespace lumavane::ipc
