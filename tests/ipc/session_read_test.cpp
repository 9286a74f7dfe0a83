// Portable-service messages, the privacy-mode result and the switch-sides tuple, each case
// read in the three forms of the outer envelope (testing::Case).
#include <gtest/gtest.h>

#include "ipc/read_helpers.hpp"

namespace lumavane::ipc {
namespace {

using testing::Case;
using testing::run;

// Whether c may be absent depends on the variant. Ping has no content, so an absent and a null c
// both read, and the written form drops it. ConnCount has optional content, so an absent c reads
// as null and is written back as null. AuthToken, Key, Mouse and CmShowElevation need a value and
// fail without one. The array form is stricter: ["Ping"] fails with length 1, so even Ping needs
// the null in second place. Unknown fields, such as a, b and d in the RequestStart row, are
// skipped, while a repeated t is an error.
TEST(SessionReadTest, PortableServiceMessages) {
    // A row gives a type name, the JSON payload and the outcome: an equals sign comes before the
    // text written back after a successful read, an exclamation mark before an error message. The
    // number after @ counts characters of the payload from 1 and marks where reading stopped. In
    // {"t":"ConnCount","c":-1} the minus sign is character 22 and the digit 23, so the error says
    // @23. A c that is required but absent is reported at the closing brace, character 11 for
    // {"t":"Key"}.
    static const Case cases[] = {
        {"DataPortableService", R"({"t":"Ping"})", R"(= {"t":"Ping"})", ""},
        {"DataPortableService", R"({"t":"Ping","c":null})", R"(= {"t":"Ping"})", ""},
        {"DataPortableService", R"({"c":null,"t":"Ping"})", R"(= {"t":"Ping"})", ""},
        {"DataPortableService", R"(["Ping",null])", R"(= {"t":"Ping"})", ""},
        {"DataPortableService", R"(["Ping"])",
         "! invalid length 1, expected adjacently tagged enum DataPortableService @8", ""},
        {"DataPortableService", R"({"t":"Ping","c":{}})",
         "! invalid type: map, expected unit variant DataPortableService::Ping @17", ""},
        {"DataPortableService", R"({"t":"Pong","c":0})",
         "! invalid type: integer `0`, expected unit variant DataPortableService::Pong @17", ""},
        {"DataPortableService", R"({"t":"ConnCount"})", R"(= {"t":"ConnCount","c":null})", ""},
        {"DataPortableService", R"({"t":"ConnCount","c":null})", R"(= {"t":"ConnCount","c":null})",
         ""},
        {"DataPortableService", R"({"t":"ConnCount","c":0})", R"(= {"t":"ConnCount","c":0})", ""},
        {"DataPortableService", R"({"t":"ConnCount","c":-1})",
         "! invalid value: integer `-1`, expected usize @23", ""},
        {"DataPortableService", R"({"t":"AuthToken"})", "! missing field `c` @17", ""},
        {"DataPortableService", R"({"t":"Key"})", "! missing field `c` @11", ""},
        {"DataPortableService", R"({"t":"Mouse"})", "! missing field `c` @13", ""},
        {"DataPortableService", R"({"t":"CmShowElevation"})", "! missing field `c` @23", ""},
        {"DataPortableService", R"({"c":"tok","t":"AuthToken"})",
         R"(= {"t":"AuthToken","c":"tok"})", ""},
        {"DataPortableService", R"({"t":"AuthResult","c":1})",
         "! invalid type: integer `1`, expected a boolean @23", ""},
        {"DataPortableService", R"({"t":"AuthResult","c":"true"})",
         "! invalid type: string \"true\", expected a boolean @28", ""},
        {"DataPortableService", R"({"t":"CmShowElevation","c":true})",
         R"(= {"t":"CmShowElevation","c":true})", ""},
        {"DataPortableService", R"({"t":"Mouse","c":[[],0,"abc",0,false,false]})",
         R"(= {"t":"Mouse","c":[[],0,"abc",0,false,false]})", ""},
        {"DataPortableService", R"({"t":"Mouse","c":[[0,17],-5,"abc",7,true,false]})",
         R"(= {"t":"Mouse","c":[[0,17],-5,"abc",7,true,false]})", ""},
        {"DataPortableService", R"({"t":"Mouse","c":[[],0,"abc",0,false]})",
         "! invalid length 5, expected a tuple of size 6 @37", ""},
        {"DataPortableService", R"({"t":"Mouse","c":[[],0,"abc",0,false,false,1]})",
         "! trailing characters @44", "! invalid length 7, expected 6 elements in sequence"},
        {"DataPortableService", R"({"t":"Mouse","c":[[1],0,"abc",-1,false,false]})",
         "! invalid value: integer `-1`, expected u32 @32", ""},
        {"DataPortableService", R"({"t":"Mouse","c":{}})",
         "! invalid type: map, expected a tuple of size 6 @18", ""},
        {"DataPortableService", R"({"t":"Pointer","c":[[1,2],-4]})",
         R"(= {"t":"Pointer","c":[[1,2],-4]})", ""},
        {"DataPortableService", R"({"t":"Pointer","c":[[256],0]})",
         "! invalid value: integer `256`, expected u8 @24", ""},
        {"DataPortableService", R"({"t":"Pointer","c":{}})",
         "! invalid type: map, expected a tuple of size 2 @20", ""},
        {"DataPortableService", R"({"t":"Key","c":[27,91]})", R"(= {"t":"Key","c":[27,91]})", ""},
        {"DataPortableService", R"({"t":"Key","c":"ab"})",
         "! invalid type: string \"ab\", expected a sequence @19", ""},
        // the tag as a one-member object
        {"DataPortableService", R"({"t":{"WillClose":null}})", R"(= {"t":"WillClose"})", ""},
        {"DataPortableService", R"({"t":{"WillClose":{}}})",
         "! invalid type: map, expected unit @19", R"(= {"t":"WillClose"})"},
        {"DataPortableService", R"({"t":{}})", "! expected value @7",
         "! invalid value: map, expected map with a single key"},
        {"DataPortableService", R"({"t":"ping"})",
         "! unknown variant `ping`, expected one of `Ping`, `Pong`, `AuthToken`, `AuthResult`, "
         "`ConnCount`, `Mouse`, `Pointer`, `Key`, `RequestStart`, `WillClose`, `CmShowElevation` "
         "@11",
         ""},
        {"DataPortableService", R"([3,true])",
         "! invalid type: integer `3`, expected variant identifier @2",
         R"(= {"t":"AuthResult","c":true})"},
        {"DataPortableService", R"([11,null])",
         "! invalid type: integer `11`, expected variant identifier @3",
         "! invalid value: integer `11`, expected variant index 0 <= i < 11"},
        {"DataPortableService", R"({"a":[{}],"t":"RequestStart","b":1,"c":null,"d":"x"})",
         R"(= {"t":"RequestStart"})", ""},
        {"DataPortableService", R"({"t":"Ping","t":"Pong"})", "! duplicate field `t` @15", ""},
        {"DataPortableService", R"({"c":null})", "! missing field `t` @10", ""},
        {"DataPortableService", R"("Ping")",
         "! invalid type: string \"Ping\", expected adjacently tagged enum DataPortableService @6",
         ""},
        {"DataPortableService", R"(true)",
         "! invalid type: boolean `true`, expected adjacently tagged enum DataPortableService @4",
         ""},
        {"DataPortableService", R"(7)",
         "! invalid type: integer `7`, expected adjacently tagged enum DataPortableService @1", ""},
    };
    // Rows with a message or text in the fourth string expect a second, different outcome, and its
    // errors carry no position. The numeric tag shows the gap: [3,true] is refused in the third
    // string, while the fourth takes 3 as a zero-based index (Ping 0, Pong 1, AuthToken 2,
    // AuthResult 3) and reads AuthResult true. With eleven variants, 11 is the first index out of
    // range. Reordering or adding variants therefore changes these rows as well as the list in the
    // unknown-variant message.
    run(cases);
}

// The value is a tuple of an i32, the state as an adjacently tagged enum, and a string. The states
// have no content, so they are written without c whether the input had a null c, c before t or the
// array form. Positions count over the whole tuple: in [7,["OffSucceeded",1],"abc"] the 1 is
// character 20. The number is range-checked, so 2147483648, one past the i32 maximum, fails, while
// -1 passes and its row fails later, at the 5 where a string belongs.
TEST(SessionReadTest, PrivacyModeState) {
    // Length is checked both ways. Two elements fail at the closing bracket, character 22. With
    // four, the third string stops at the extra 1, character 29, as trailing characters, while the
    // fourth counts them all and reports length 4. Numeric tags split the same way: 1 is refused
    // in the third string and read as OffByPeer in the fourth, where 3 is out of range because the
    // three states are 0 to 2.
    static const Case cases[] = {
        {"PrivacyModeState", R"([7,{"t":"OffSucceeded"},"abc"])",
         R"(= [7,{"t":"OffSucceeded"},"abc"])", ""},
        {"PrivacyModeState", R"([7,{"t":"OffSucceeded","c":null},"abc"])",
         R"(= [7,{"t":"OffSucceeded"},"abc"])", ""},
        {"PrivacyModeState", R"([7,{"c":null,"t":"OffSucceeded"},"abc"])",
         R"(= [7,{"t":"OffSucceeded"},"abc"])", ""},
        {"PrivacyModeState", R"([7,["OffSucceeded",null],"abc"])",
         R"(= [7,{"t":"OffSucceeded"},"abc"])", ""},
        {"PrivacyModeState", R"([7,{"t":"OffSucceeded","c":{}},"abc"])",
         "! invalid type: map, expected unit variant PrivacyModeState::OffSucceeded @28", ""},
        {"PrivacyModeState", R"([7,["OffSucceeded",1],"abc"])",
         "! invalid type: integer `1`, expected unit variant PrivacyModeState::OffSucceeded @20",
         ""},
        {"PrivacyModeState", R"([7,["OffSucceeded"],"abc"])",
         "! invalid length 1, expected adjacently tagged enum PrivacyModeState @19", ""},
        {"PrivacyModeState", R"([7,{"t":{"OffByPeer":null}},"abc"])",
         R"(= [7,{"t":"OffByPeer"},"abc"])", ""},
        {"PrivacyModeState", R"([7,[1,null],"abc"])",
         "! invalid type: integer `1`, expected variant identifier @5",
         R"(= [7,{"t":"OffByPeer"},"abc"])"},
        {"PrivacyModeState", R"([7,[3,null],"abc"])",
         "! invalid type: integer `3`, expected variant identifier @5",
         "! invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"PrivacyModeState", R"([7,"OffByPeer","abc"])",
         "! invalid type: string \"OffByPeer\", expected adjacently tagged enum PrivacyModeState "
         "@14",
         ""},
        {"PrivacyModeState", R"([7,{"t":"offByPeer"},"abc"])",
         "! unknown variant `offByPeer`, expected one of `OffSucceeded`, `OffByPeer`, `OffUnknown` "
         "@19",
         ""},
        {"PrivacyModeState", R"([7,{"t":"OffUnknown"}])",
         "! invalid length 2, expected a tuple of size 3 @22", ""},
        {"PrivacyModeState", R"([7,{"t":"OffUnknown"},"abc",1])", "! trailing characters @29",
         "! invalid length 4, expected 3 elements in sequence"},
        {"PrivacyModeState", R"([2147483648,{"t":"OffUnknown"},"abc"])",
         "! invalid value: integer `2147483648`, expected i32 @11", ""},
        {"PrivacyModeState", R"({"0":7})", "! invalid type: map, expected a tuple of size 3 @1",
         ""},
        {"PrivacyModeState", R"([-1,{"t":"OffUnknown"},5])",
         "! invalid type: integer `5`, expected a string @24", ""},
    };
    run(cases);
}

// The payload is two strings, an action and an optional boolean. The action is externally tagged,
// unlike the enums with t and c above: the bare name Consume and the object {"Consume":null} both
// read, and both are written back as the bare name. The object must hold exactly one key, so {}
// and an object with both names fail. The number 0 is an error in both outcomes, so no index
// selects an action here. The last value may be null but not left out: three elements fail at the
// closing bracket, character 17.
TEST(SessionReadTest, SwitchSidesUuid) {
    // The two outcomes differ on what passes as the empty content of an action: {"Consume":{}} is
    // an error at the inner brace, character 21, in the third string, but reads as Consume in the
    // fourth. Five elements fail in both, as trailing characters at 23 or as length 5.
    static const Case cases[] = {
        {"SwitchSidesUuid", R"(["u","i","Check",null])", R"(= ["u","i","Check",null])", ""},
        {"SwitchSidesUuid", R"(["u","i","Consume",true])", R"(= ["u","i","Consume",true])", ""},
        {"SwitchSidesUuid", R"(["u","i",{"Consume":null},false])", R"(= ["u","i","Consume",false])",
         ""},
        {"SwitchSidesUuid", R"(["u","i",{"Consume":{}},false])",
         "! invalid type: map, expected unit @21", R"(= ["u","i","Consume",false])"},
        {"SwitchSidesUuid", R"(["u","i",{"Consume":1},false])",
         "! invalid type: integer `1`, expected unit @21", ""},
        {"SwitchSidesUuid", R"(["u","i",{},false])", "! expected value @11",
         "! invalid value: map, expected map with a single key"},
        {"SwitchSidesUuid", R"(["u","i",{"Check":null,"Consume":null},false])",
         "! expected value @23", "! invalid value: map, expected map with a single key"},
        {"SwitchSidesUuid", R"(["u","i",0,null])", "! expected value @10",
         "! invalid type: integer `0`, expected string or map"},
        {"SwitchSidesUuid", R"(["u","i",["Check"],null])", "! expected value @10",
         "! invalid type: sequence, expected string or map"},
        {"SwitchSidesUuid", R"(["u","i","check",null])",
         "! unknown variant `check`, expected `Check` or `Consume` @16", ""},
        {"SwitchSidesUuid", R"(["u","i","Check"])",
         "! invalid length 3, expected tuple variant Data::SwitchSidesUuid with 4 elements @17",
         ""},
        {"SwitchSidesUuid", R"([])",
         "! invalid length 0, expected tuple variant Data::SwitchSidesUuid with 4 elements @2", ""},
        {"SwitchSidesUuid", R"(["u","i","Check",0])",
         "! invalid type: integer `0`, expected a boolean @18", ""},
        {"SwitchSidesUuid", R"(["u","i","Check",null,null])", "! trailing characters @23",
         "! invalid length 5, expected 4 elements in sequence"},
        {"SwitchSidesUuid", R"({"0":"u"})",
         "! invalid type: map, expected tuple variant Data::SwitchSidesUuid @1", ""},
        {"SwitchSidesUuid", R"([1,"i","Check",null])",
         "! invalid type: integer `1`, expected a string @2", ""},
    };
    run(cases);
}

}  // namespace
}  // namespace lumavane::ipc
