// Keyboard commands with the input key enum, mouse commands with their buttons, the control
// record, and whiteboard events with their cursor records: each case read in the three forms
// of the outer envelope (testing::Case).
#include <gtest/gtest.h>

#include <cmath>

#include "ipc/read_helpers.hpp"

namespace lumavane::ipc {
namespace {

using testing::Case;
using testing::run;

// The 82 key names in declaration order, as an unknown-variant message lists them.
const std::string kKeyNames =
    "one of `Alt`, `Backspace`, `CapsLock`, `Command`, `Control`, `Delete`, `DownArrow`, `End`, "
    "`Escape`, `F1`, `F10`, `F11`, `F12`, `F2`, `F3`, `F4`, `F5`, `F6`, `F7`, `F8`, `F9`, "
    "`Home`, `LeftArrow`, `Meta`, `Option`, `PageDown`, `PageUp`, `Return`, `RightArrow`, "
    "`Shift`, `Space`, `Super`, `Tab`, `UpArrow`, `Windows`, `Numpad0`, `Numpad1`, `Numpad2`, "
    "`Numpad3`, `Numpad4`, `Numpad5`, `Numpad6`, `Numpad7`, `Numpad8`, `Numpad9`, `Cancel`, "
    "`Clear`, `Pause`, `Kana`, `Hangul`, `Junja`, `Final`, `Hanja`, `Kanji`, `Convert`, "
    "`Select`, `Print`, `Execute`, `Snapshot`, `Insert`, `Help`, `Sleep`, `Separator`, "
    "`VolumeUp`, `VolumeDown`, `Mute`, `Scroll`, `NumLock`, `RWin`, `Apps`, `Multiply`, `Add`, "
    "`Subtract`, `Decimal`, `Divide`, `Equals`, `NumpadEnter`, `RightShift`, `RightControl`, "
    "`RightAlt`, `Layout`, `Raw`";

// An expectation starting with "= " is the text written back after a successful read, and one
// starting with "! " is the error. The number after " @" counts bytes from 1 within the case's own
// text, not the outer envelope. The third string is the outcome of a direct read; the fourth is
// filled in where a read from an already buffered value ends differently. Buffered values carry no
// positions, so most errors there lack the " @" part.
TEST(InputReadTest, KeyboardCommandsAndKeys) {
    // Key names are case-sensitive, so "return" is unknown. The error is placed at the closing
    // quote: the text before the value takes 19 bytes and the quoted name fills bytes 20 to 27.
    const std::string unknown_key = "! unknown variant `return`, expected " + kKeyNames + " @27";
    // A key without content may be a bare string or an object with the single member null, and
    // both are written back as the string. Layout and Raw need content, so the bare string fails
    // for them. Direct and buffered reads part ways on wrong shapes: with two keys the direct read
    // stops at the comma, byte 34, while the buffered one has the whole map and complains about
    // its size. A non-string member name such as 5 fails while the value is still being buffered,
    // so that error keeps its position.
    const Case cases[] = {
        {"Keyboard", R"({"t":"KeyDown","c":"Return"})", R"(= {"t":"KeyDown","c":"Return"})", ""},
        {"Keyboard", R"({"t":"KeyDown","c":{"Return":null}})", R"(= {"t":"KeyDown","c":"Return"})",
         ""},
        {"Keyboard", R"({"c":{"Return":null},"t":"KeyDown"})", R"(= {"t":"KeyDown","c":"Return"})",
         ""},
        {"Keyboard", R"({"t":"KeyDown","c":"return"})", unknown_key, ""},
        // an empty object in place of null is taken only from a buffered value
        {"Keyboard", R"({"t":"KeyDown","c":{"Return":{}}})",
         "! invalid type: map, expected unit @30", R"(= {"t":"KeyDown","c":"Return"})"},
        {"Keyboard", R"({"c":{"Return":{}},"t":"KeyDown"})", R"(= {"t":"KeyDown","c":"Return"})",
         ""},
        {"Keyboard", R"({"t":"KeyDown","c":null})", "! expected value @20",
         "! invalid type: null, expected string or map"},
        {"Keyboard", R"({"t":"KeyDown","c":5})", "! expected value @20",
         "! invalid type: integer `5`, expected string or map"},
        {"Keyboard", R"({"t":"KeyUp","c":"Layout"})",
         "! invalid type: unit variant, expected newtype variant @25", ""},
        {"Keyboard", R"({"t":"KeyUp","c":"Raw"})",
         "! invalid type: unit variant, expected newtype variant @22", ""},
        {"Keyboard", R"({"t":"KeyDown","c":{"Return":null,"Shift":null}})", "! expected value @34",
         "! invalid value: map, expected map with a single key"},
        {"Keyboard", R"({"t":"KeyDown","c":{}})", "! expected value @21",
         "! invalid value: map, expected map with a single key"},
        {"Keyboard", R"({"t":"KeyDown","c":{5:null}})",
         "! invalid type: integer `5`, expected variant identifier @21",
         "! key must be a string @21"},
        {"Keyboard", R"({"t":"KeyDown","c":{"Return":1}})",
         "! invalid type: integer `1`, expected unit @30", ""},
        {"Keyboard", R"({"t":"KeyDown","c":{"Return" null}})", "! expected `:` @30", ""},
        // the layout character: exactly one scalar value
        {"Keyboard", R"({"t":"KeyClick","c":{"Layout":"a"}})",
         R"(= {"t":"KeyClick","c":{"Layout":"a"}})", ""},
        {"Keyboard", R"({"t":"KeyClick","c":{"Layout":"\u00e9"}})",
         R"(= {"t":"KeyClick","c":{"Layout":"é"}})", ""},
        {"Keyboard", R"({"t":"KeyClick","c":{"Layout":"é"}})",
         R"(= {"t":"KeyClick","c":{"Layout":"é"}})", ""},
        {"Keyboard", R"({"t":"KeyClick","c":{"Layout":"\uD83D\uDE00"}})",
         "= {\"t\":\"KeyClick\",\"c\":{\"Layout\":\"\xF0\x9F\x98\x80\"}}", ""},
        {"Keyboard", R"({"t":"KeyClick","c":{"Layout":"\""}})",
         R"(= {"t":"KeyClick","c":{"Layout":"\""}})", ""},
        {"Keyboard", R"({"t":"KeyClick","c":{"Layout":""}})",
         "! invalid value: string \"\", expected a character @32", ""},
        {"Keyboard", R"({"t":"KeyClick","c":{"Layout":"ab"}})",
         "! invalid value: string \"ab\", expected a character @34", ""},
        {"Keyboard", R"({"t":"KeyClick","c":{"Layout":"e\u0301"}})",
         "! invalid value: string \"e\xCC\x81\", expected a character @39", ""},
        {"Keyboard", R"({"t":"KeyClick","c":{"Layout":null}})",
         "! invalid type: null, expected a character @34", ""},
        // the raw key number: u16
        {"Keyboard", R"({"t":"KeyDown","c":{"Raw":0}})", R"(= {"t":"KeyDown","c":{"Raw":0}})", ""},
        {"Keyboard", R"({"t":"KeyDown","c":{"Raw":65535}})",
         R"(= {"t":"KeyDown","c":{"Raw":65535}})", ""},
        {"Keyboard", R"({"t":"KeyDown","c":{"Raw":65536}})",
         "! invalid value: integer `65536`, expected u16 @31", ""},
        {"Keyboard", R"({"t":"KeyDown","c":{"Raw":-1}})",
         "! invalid value: integer `-1`, expected u16 @28", ""},
        {"Keyboard", R"({"t":"KeyDown","c":{"Raw":1.0}})",
         "! invalid type: floating point `1.0`, expected u16 @29", ""},
        {"Keyboard", R"({"t":"KeyDown","c":{"Raw":1e2}})",
         "! invalid type: floating point `100.0`, expected u16 @29", ""},
        {"Keyboard", R"({"t":"KeyDown","c":{"Raw":-0}})",
         "! invalid type: floating point `-0.0`, expected u16 @28", ""},
        {"Keyboard", R"({"t":"KeyDown","c":{"Raw":"12"}})",
         "! invalid type: string \"12\", expected u16 @30", ""},
        // the envelope
        {"Keyboard", R"({"t":"KeyDown"})", "! missing field `c` @15", ""},
        {"Keyboard", R"({"t":"Sequence"})", "! missing field `c` @16", ""},
        {"Keyboard", R"(["KeyDown"])",
         "! invalid length 1, expected adjacently tagged enum DataKeyboard @11", ""},
        {"Keyboard", R"({"t":"Sequence","c":""})", R"(= {"t":"Sequence","c":""})", ""},
        {"Keyboard", R"({"t":"Sequence","c":5})",
         "! invalid type: integer `5`, expected a string @21", ""},
        {"Keyboard", R"(["KeyClick","Tab"])", R"(= {"t":"KeyClick","c":"Tab"})", ""},
        {"Keyboard", R"([3,"Tab"])", "! invalid type: integer `3`, expected variant identifier @2",
         R"(= {"t":"KeyClick","c":"Tab"})"},
        {"Keyboard", R"([5,"Tab"])", "! invalid type: integer `5`, expected variant identifier @2",
         "! invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"Keyboard", R"({"t":"keydown","c":"Tab"})",
         "! unknown variant `keydown`, expected one of `Sequence`, `KeyDown`, `KeyUp`, `KeyClick`, "
         "`GetKeyState` @14",
         ""},
        {"KeyboardResponse", R"({"t":"GetKeyState","c":true})", R"(= {"t":"GetKeyState","c":true})",
         ""},
        {"KeyboardResponse", R"({"t":"GetKeyState"})", "! missing field `c` @19", ""},
        {"KeyboardResponse", R"({"t":"GetKeyState","c":1})",
         "! invalid type: integer `1`, expected a boolean @24", ""},
        {"KeyboardResponse", R"({"t":"GetKeystate","c":true})",
         "! unknown variant `GetKeystate`, expected `GetKeyState` @18", ""},
        {"KeyboardResponse", R"([0,true])",
         "! invalid type: integer `0`, expected variant identifier @2",
         R"(= {"t":"GetKeyState","c":true})"},
        {"KeyboardResponse", R"([1,true])",
         "! invalid type: integer `1`, expected variant identifier @2",
         "! invalid value: integer `1`, expected variant index 0 <= i < 1"},
        {"KeyboardResponse", R"("GetKeyState")",
         "! invalid type: string \"GetKeyState\", expected adjacently tagged enum "
         "DataKeyboardResponse @13",
         ""},
    };
    // The character rows count scalar values, not bytes or visible glyphs: an escaped surrogate
    // pair is one character and passes, while "e" followed by the combining accent U+0301 is two
    // and fails. Raw accepts 0 to 65535 in integer notation only, so 1e2 is refused although it
    // equals 100, and -0 is refused because it reads as a floating point value.
    run(cases);
}

// The inner value may also be a two-element array of tag and content. A direct read wants the tag
// as a name, whereas a buffered read also takes its index: 0 is MoveTo, and 8 is one past the last
// of the eight mouse variants. Negative and fractional indexes are rejected as a wrong type, not
// as out of range.
TEST(InputReadTest, MouseCommandsAndControl) {
    // Refresh has no content, so "c" may be absent or null, but the array form must still have
    // both elements. MoveTo needs exactly two numbers. Given [1,2,3], a direct read takes two and
    // stops at the third, byte 24, while a buffered read knows the full length and reports 3. When
    // "c" comes before "t", the content is held back until the tag is known, so the length error
    // is placed at the end of the tag, byte 25, and not inside the array.
    static const Case cases[] = {
        {"Mouse", R"({"t":"Refresh"})", R"(= {"t":"Refresh"})", ""},
        {"Mouse", R"({"t":"Refresh","c":null})", R"(= {"t":"Refresh"})", ""},
        {"Mouse", R"(["Refresh",null])", R"(= {"t":"Refresh"})", ""},
        {"Mouse", R"(["Refresh"])",
         "! invalid length 1, expected adjacently tagged enum DataMouse @11", ""},
        {"Mouse", R"({"t":"Refresh","c":0})",
         "! invalid type: integer `0`, expected unit variant DataMouse::Refresh @20", ""},
        {"Mouse", R"({"t":"Refresh","c":{}})",
         "! invalid type: map, expected unit variant DataMouse::Refresh @20", ""},
        {"Mouse", R"({"t":"Down"})", "! missing field `c` @12", ""},
        {"Mouse", R"({"t":"Down","c":{"Left":null}})", R"(= {"t":"Down","c":"Left"})", ""},
        {"Mouse", R"({"t":"Down","c":{"Left":{}}})", "! invalid type: map, expected unit @25",
         R"(= {"t":"Down","c":"Left"})"},
        {"Mouse", R"({"t":"Up","c":"ScrollRight"})", R"(= {"t":"Up","c":"ScrollRight"})", ""},
        {"Mouse", R"({"t":"Click","c":"left"})",
         "! unknown variant `left`, expected one of `Left`, `Middle`, `Right`, `Back`, `Forward`, "
         "`ScrollUp`, `ScrollDown`, `ScrollLeft`, `ScrollRight` @23",
         ""},
        {"Mouse", R"({"t":"Click","c":0})", "! expected value @18",
         "! invalid type: integer `0`, expected string or map"},
        {"Mouse", R"({"t":"Click","c":{"Left":null,"Right":null}})", "! expected value @30",
         "! invalid value: map, expected map with a single key"},
        {"Mouse", R"({"t":"MoveTo","c":[100,200]})", R"(= {"t":"MoveTo","c":[100,200]})", ""},
        {"Mouse", R"({"t":"MoveTo","c":[1]})",
         "! invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements @21", ""},
        {"Mouse", R"({"t":"MoveTo","c":[]})",
         "! invalid length 0, expected tuple variant DataMouse::MoveTo with 2 elements @20", ""},
        {"Mouse", R"({"t":"MoveTo","c":[1,2,3]})", "! trailing characters @24",
         "! invalid length 3, expected 2 elements in sequence"},
        // the inner content before its tag is buffered on either outer path
        {"Mouse", R"({"c":[1,2,3],"t":"MoveTo"})",
         "! invalid length 3, expected 2 elements in sequence @25", ""},
        {"Mouse", R"({"t":"MoveTo","c":{"x":1}})",
         "! invalid type: map, expected tuple variant DataMouse::MoveTo @19", ""},
        {"Mouse", R"({"t":"MoveRelative","c":"1,2"})",
         "! invalid type: string \"1,2\", expected tuple variant DataMouse::MoveRelative @29", ""},
        {"Mouse", R"({"t":"MoveRelative","c":[-5]})",
         "! invalid length 1, expected tuple variant DataMouse::MoveRelative with 2 elements @28",
         ""},
        {"Mouse", R"({"c":[10,20],"t":"MoveRelative"})", R"(= {"t":"MoveRelative","c":[10,20]})",
         ""},
        {"Mouse", R"({"t":"MoveTo","c":[1.0,2]})",
         "! invalid type: floating point `1.0`, expected i32 @22", ""},
        {"Mouse", R"({"t":"MoveTo","c":[-0,2]})",
         "! invalid type: floating point `-0.0`, expected i32 @21", ""},
        {"Mouse", R"({"t":"ScrollX","c":2147483648})",
         "! invalid value: integer `2147483648`, expected i32 @29", ""},
        {"Mouse", R"({"t":"ScrollX","c":-2147483648})", R"(= {"t":"ScrollX","c":-2147483648})", ""},
        {"Mouse", R"({"t":"ScrollY","c":"3"})", "! invalid type: string \"3\", expected i32 @22",
         ""},
        {"Mouse", R"([0,[10,20]])", "! invalid type: integer `0`, expected variant identifier @2",
         R"(= {"t":"MoveTo","c":[10,20]})"},
        {"Mouse", R"([8,[10,20]])", "! invalid type: integer `8`, expected variant identifier @2",
         "! invalid value: integer `8`, expected variant index 0 <= i < 8"},
        {"Mouse", R"([-1,[10,20]])", "! invalid type: integer `-1`, expected variant identifier @3",
         "! invalid type: integer `-1`, expected variant identifier"},
        {"Mouse", R"([1.5,[10,20]])",
         "! invalid type: floating point `1.5`, expected variant identifier @4",
         "! invalid type: floating point `1.5`, expected variant identifier"},
        {"Mouse", R"({"t":"moveTo","c":[1,2]})",
         "! unknown variant `moveTo`, expected one of `MoveTo`, `MoveRelative`, `Down`, `Up`, "
         "`Click`, `ScrollX`, `ScrollY`, `Refresh` @13",
         ""},
        {"Control", R"({"t":"Resolution","c":{"minx":0,"maxx":639,"miny":0,"maxy":479}})",
         R"(= {"t":"Resolution","c":{"minx":0,"maxx":639,"miny":0,"maxy":479}})", ""},
        {"Control", R"({"t":"Resolution","c":{"maxy":1,"miny":2,"maxx":3,"minx":4,"x":[0]}})",
         R"(= {"t":"Resolution","c":{"minx":4,"maxx":3,"miny":2,"maxy":1}})", ""},
        {"Control", R"({"t":"Resolution","c":[1,2,3,4]})",
         "! invalid type: sequence, expected struct variant DataControl::Resolution @23", ""},
        {"Control", R"({"t":"Resolution","c":{}})", "! missing field `minx` @24", ""},
        {"Control", R"({"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3}})",
         "! missing field `maxy` @50", ""},
        {"Control", R"({"t":"Resolution","c":{"minx":1,"minx":2}})", "! duplicate field `minx` @38",
         ""},
        {"Control", R"({"t":"Resolution"})", "! missing field `c` @18", ""},
        {"Control", R"({"t":"Resolutio","c":{}})",
         "! unknown variant `Resolutio`, expected `Resolution` @16", ""},
        {"Control", R"([1,{}])", "! invalid type: integer `1`, expected variant identifier @2",
         "! invalid value: integer `1`, expected variant index 0 <= i < 1"},
        {"Control", R"(5)",
         "! invalid type: integer `5`, expected adjacently tagged enum DataControl @1", ""},
    };
    // Scroll amounts are i32: -2147483648 is the lowest value and passes, while 2147483648 is one
    // above the highest and fails. The Control rows let members come in any order and skip unknown
    // ones such as "x", but a repeated or absent member is an error. Its content must be an
    // object; the array form is not accepted there, unlike for the whiteboard cursor.
    run(cases);
}

// Whiteboard content is a pair of a string and an event, and the event has a tag envelope of its
// own. That leaves several nested places where a length, a type or a tag can be wrong, and the
// rows show which level reports it. A bare ["b"] fails as a tuple of size 2, for example, while a
// bad event tag fails inside the inner enum.
TEST(InputReadTest, WhiteboardEventsAndCursors) {
    // Places the cursor content at byte 24 of the case text, since the wrapper before it takes 23
    // bytes. The positions expected below count from there: in [1.5,2,255,1] the closing bracket
    // is the 13th byte, which gives 36.
    auto cursor = [](std::string_view c) {
        return R"(["b",{"t":"Cursor","c":)" + std::string(c) + "}]";
    };
    // A cursor is written with a second "t" member inside its content, next to the one in the
    // event envelope. Expectations built here therefore contain "t" twice, although the input
    // needs only the outer one.
    auto written = [](std::string_view members) {
        return R"(= ["b",{"t":"Cursor","c":{"t":"Cursor",)" + std::string(members) + "}}]";
    };
    // Shared by the rows that spell the same cursor differently: as an object, as an array, with
    // members reordered, or with extra members. The y given as 2 is written as 2.0 because the
    // member is a float.
    const std::string plain = written(R"("x":1.5,"y":2.0,"argb":255,"btns":1,"text":"A")");
    // Array content must have exactly five elements in the order x, y, argb, btns, text. With a
    // sixth, the direct read stops at the surplus element and the buffered read reports length 6.
    // Object content may hold unknown members, but every known one must be there once. argb is
    // unsigned, so -1 fails and 4294967295 is its highest value; btns is signed, so -1 passes.
    const Case cases[] = {
        {"Whiteboard", R"(["board",{"t":"Clear"}])", R"(= ["board",{"t":"Clear"}])", ""},
        {"Whiteboard", R"(["board",{"t":"Clear","c":null}])", R"(= ["board",{"t":"Clear"}])", ""},
        {"Whiteboard", R"(["board",{"c":null,"t":"Exit"}])", R"(= ["board",{"t":"Exit"}])", ""},
        {"Whiteboard", R"(["board",{"t":"Cursor"}])", "! missing field `c` @23", ""},
        {"Whiteboard", R"(["board",{"t":"Exit","c":{}}])",
         "! invalid type: map, expected unit variant CustomEvent::Exit @26", ""},
        {"Whiteboard", R"(["board",{"t":"Clear","c":false}])",
         "! invalid type: boolean `false`, expected unit variant CustomEvent::Clear @31", ""},
        {"Whiteboard", cursor(R"({"x":1.5,"y":2,"argb":255,"btns":1,"text":"A"})"), plain, ""},
        {"Whiteboard", cursor(R"([1.5,2,255,1,"A"])"), plain, ""},
        {"Whiteboard", cursor(R"({"q":{},"text":"A","btns":1,"argb":255,"y":2,"x":1.5})"), plain,
         ""},
        // the written form's own "t" is an unknown member to the reader
        {"Whiteboard", cursor(R"({"t":"Cursor","x":1.5,"y":2,"argb":255,"btns":1,"text":"A"})"),
         plain, ""},
        {"Whiteboard", cursor(R"([1.5,2,255,1])"),
         "! invalid length 4, expected struct Cursor with 5 elements @36", ""},
        {"Whiteboard", cursor(R"([1.5,2,255,1,"A",0])"), "! trailing characters @41",
         "! invalid length 6, expected 5 elements in sequence"},
        {"Whiteboard", cursor(R"("x")"), "! invalid type: string \"x\", expected struct Cursor @26",
         ""},
        {"Whiteboard", cursor(R"({"x":1,"y":2,"argb":3,"btns":4})"), "! missing field `text` @54",
         ""},
        {"Whiteboard", cursor(R"({"x":1,"y":2,"argb":3,"btns":4,"text":"a","text":"b"})"),
         "! duplicate field `text` @71", ""},
        // f32 members: any JSON number, rounded to the nearest f32
        {"Whiteboard", cursor(R"([1,-0,0,0,""])"),
         written(R"("x":1.0,"y":-0.0,"argb":0,"btns":0,"text":"")"), ""},
        {"Whiteboard", cursor(R"([16777217,0.1,0,0,""])"),
         written(R"("x":16777216.0,"y":0.1,"argb":0,"btns":0,"text":"")"), ""},
        {"Whiteboard", cursor(R"([1e39,-1e39,0,0,""])"),
         written(R"("x":null,"y":null,"argb":0,"btns":0,"text":"")"), ""},
        {"Whiteboard", cursor(R"([1e400,0,0,0,""])"), "! number out of range @29", ""},
        {"Whiteboard", cursor(R"([null,0,0,0,""])"), "! invalid type: null, expected f32 @28", ""},
        {"Whiteboard", cursor(R"(["1",0,0,0,""])"),
         "! invalid type: string \"1\", expected f32 @27", ""},
        {"Whiteboard", cursor(R"([0,0,-1,0,""])"),
         "! invalid value: integer `-1`, expected u32 @30", ""},
        {"Whiteboard", cursor(R"([0,0,4294967295,-1,""])"),
         written(R"("x":0.0,"y":0.0,"argb":4294967295,"btns":-1,"text":"")"), ""},
        {"Whiteboard", cursor(R"([0,0,0,1.0,""])"),
         "! invalid type: floating point `1.0`, expected i32 @33", ""},
        // the pair and the inner envelope
        {"Whiteboard", R"(["b",{"t":"Clear"},1])", "! trailing characters @20",
         "! invalid length 3, expected 2 elements in sequence"},
        {"Whiteboard", R"(["b"])", "! invalid length 1, expected a tuple of size 2 @5", ""},
        {"Whiteboard", R"({"b":{"t":"Clear"}})",
         "! invalid type: map, expected a tuple of size 2 @1", ""},
        {"Whiteboard", R"(["b","Clear"])",
         "! invalid type: string \"Clear\", expected adjacently tagged enum CustomEvent @12", ""},
        {"Whiteboard", R"(["b",[2,null]])",
         "! invalid type: integer `2`, expected variant identifier @7", R"(= ["b",{"t":"Exit"}])"},
        {"Whiteboard", R"(["b",[3,null]])",
         "! invalid type: integer `3`, expected variant identifier @7",
         "! invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"Whiteboard", R"(["b",{"t":"Cursor","c":[0,0,0,0,"",1]}])", "! trailing characters @36",
         "! invalid length 6, expected 5 elements in sequence"},
    };
    // Two kinds of overflow differ for the float members. 1e39 fits a double but not an f32, so it
    // is accepted as infinity and written as null, JSON having no infinity. 1e400 exceeds even a
    // double, so the number itself is refused as out of range. Null is not accepted on reading,
    // which means that a cursor written with an infinite x cannot be read back.
    run(cases);
}

// The table above compares written text, where an infinity shows only as null. Here the stored
// float is examined directly, which pins down rounding, sign and overflow.
TEST(InputReadTest, CursorFloatsKeepTheirValue) {
    // Puts the number in as x of an array-form cursor and reads the complete outer message, so the
    // value passes through the pair, the event and the cursor readers. std::get throws if the
    // event is not a Cursor.
    auto x_of = [](std::string_view x) {
        auto r = read_data(R"({"t":"Whiteboard","c":["b",{"t":"Cursor","c":[)" + std::string(x) +
                           R"(,0,0,0,""]}]})");
        EXPECT_TRUE(r) << x;
        return std::get<Cursor>(r->get_if<msg::Whiteboard>()->value.second).x;
    };
    EXPECT_EQ(x_of("1"), 1.0f);
    // -0.0 compares equal to 0.0, so an equality check would miss a lost sign; signbit sees it.
    EXPECT_TRUE(std::signbit(x_of("-0")));
    // 16777217 is 2^24 + 1, the first whole number an f32 cannot hold. It lies halfway between
    // 16777216 and 16777218, and the tie goes to the even significand, 16777216.
    EXPECT_EQ(x_of("16777217"), 16777216.0f);
    // -2^63 is the lowest signed 64-bit integer and a power of two, so the f32 holds it exactly.
    EXPECT_EQ(x_of("-9223372036854775808"), -9223372036854775808.0f);
    // The highest unsigned 64-bit integer, 2^64 - 1, rounds up to 2^64. Passing it through a
    // signed integer on the way would give a wrong value.
    EXPECT_EQ(x_of("18446744073709551615"), 18446744073709551616.0f);
    // The largest finite f32 has to stay finite; the next line goes past it and becomes infinity
    // without an error.
    EXPECT_EQ(x_of("3.4028235e38"), 3.4028235e38f);
    EXPECT_TRUE(std::isinf(x_of("1e39")));
    // Far below the smallest f32 above zero, so the value underflows to 0 and the read still
    // succeeds.
    EXPECT_EQ(x_of("1e-50"), 0.0f);
}

}  // namespace
}  // namespace lumavane::ipc
