/*
 * Checks write_data and read_data, the two directions between a Data message and its JSON text,
 * against each other and against fixed texts. The round trip over the samples shows that the two
 * agree, but not what the text looks like. The other tests pin the exact text, so a change of key
 * order, of escaping, or from an absent to a null content fails here even if the reader would
 * accept it. The sample records serve the round trip, and the first one, with its id cleared, also
 * serves the test of the configuration pair.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "ipc/data.hpp"

namespace lumavane::ipc {
namespace {

Config sample_config() {
    Config c;
    c.id = "123456789";
    c.enc_id = "00enc";
    c.password = "pw\"\\\t\x01/\xC3\xA9";
    c.salt = "salt";
    // An empty second key next to a filled one: the pair is written as [[0,17,255],[]], each byte
    // as a number.
    c.key_pair = {Bytes{0, 17, 255}, Bytes{}};
    c.key_confirmed = true;
    c.keys_confirmed = {{"a", true}, {"b", false}};
    return c;
}

Config2 sample_config2() {
    Config2 c;
    c.rendezvous_server = "rs:21116";
    // The lowest 32-bit integer, written as a subtraction because 2147483648 by itself does not
    // fit an int.
    c.nat_type = -2147483647 - 1;
    c.serial = 3;
    c.unlock_pin = "1234";
    c.trusted_devices = "00td";
    c.socks = Socks5Server{"p:1080", "u", "w"};
    c.options = {{"allow-websocket", "Y"}, {"stop-service", "N"}};
    return c;
}

// Scalar, pair, map and configuration payloads away from their defaults (every variant and
// sub-variant is covered by round_trip_test.cpp).
std::vector<Data> readable_samples() {
    // The integer limits are deliberate probes: a number that passed through a double would be
    // exact only up to 2^53, so 18446744073709551615 would not come back equal. Several optional
    // payloads appear both with and without a value, because the two take different written forms.
    return {
        msg::SystemInfo{"info"},
        msg::SystemInfo{std::nullopt},
        msg::ClickTime{std::numeric_limits<std::int64_t>::min()},
        msg::MouseMoveTime{std::numeric_limits<std::int64_t>::max()},
        msg::Authorize{},
        msg::Close{},
        msg::UserSid{std::numeric_limits<std::uint32_t>::max()},
        msg::OnlineStatus{OnlineStatus{-5, true}},
        msg::Config{NamedValue{"permanent-password", std::nullopt}},
        msg::Config{NamedValue{"k", "v"}},
        msg::Options{StringMap{{"a", "1"}, {"b\n", "\"2\""}}},
        msg::Options{std::nullopt},
        msg::NatType{-1},
        msg::ConfirmedKey{KeyPair{Bytes{1, 2}, Bytes{3}}},
        msg::RawMessage{Bytes{0, 1, 254, 255}},
        msg::Socks{Socks5Server{"p", "u", "w"}},
        msg::Socks{std::nullopt},
        msg::Test{},
        msg::SyncConfig{SyncConfigPair{sample_config(), sample_config2()}},
        msg::SyncConfig{std::nullopt},
        msg::ClipboardFileEnabled{true},
        msg::TestRendezvousServer{},
        msg::Deployed{},
        msg::Theme{"dark"},
        msg::Language{"\xE6\x97\xA5\xE6\x9C\xAC"},
        msg::Empty{},
        msg::Disconnected{},
        msg::SwitchSidesRequest{"id"},
        msg::SwitchSidesBack{},
        msg::UrlLink{"https://x/y?z"},
        msg::VoiceCallIncoming{},
        msg::StartVoiceCall{},
        msg::VoiceCallResponse{false},
        msg::CloseVoiceCall{"reason"},
        msg::FileTransferLog{StringPair{"a", "b"}},
        msg::CmErr{"err"},
        msg::CheckHwcodec{},
        msg::VideoConnCount{std::numeric_limits<std::uint64_t>::max()},
        msg::WaylandScreencastRestoreToken{StringPair{"k", "t"}},
        msg::HwCodecConfig{std::nullopt},
        msg::RemoveTrustedDevices{SharedBytesList{SharedBytes(Bytes{1, 2}), SharedBytes()}},
        msg::ClearTrustedDevices{},
        msg::InstallOption{StringPair{"a", "b"}},
        msg::InstallOption{std::nullopt},
        msg::ControllingSessionCount{7},
        msg::SocksWs{SocksWsPair{std::nullopt, "Y"}},
        msg::SocksWs{SocksWsPair{Socks5Server{"p", "", ""}, "N"}},
        msg::SocksWs{std::nullopt},
        msg::HasNoActiveConns{true},
        msg::ControlPermissionsRemoteModify{std::nullopt},
    };
}

TEST(DataWriterTest, ScalarAndConfigurationPayloadsReadBackEqual) {
    std::set<std::size_t> covered;
    for (const Data& d : readable_samples()) {
        std::string text = write_data(d);
        auto back = read_data(text);
        // Ends the test on a failed read, since the next line dereferences the result.
        ASSERT_TRUE(back) << text << ": " << back.error().to_string();
        EXPECT_EQ(*back, d) << text;
        covered.insert(d.index());
    }
    // The set holds variant indexes, so repeated variants count once: 50 samples give 42 entries,
    // with SocksWs alone appearing three times. A sample of a further variant means raising this
    // number.
    EXPECT_EQ(covered.size(), 42u);
}

TEST(DataWriterTest, WrittenFormsOfTheEnvelope) {
    // Three kinds of emptiness have different texts. A message without content has no c at all, an
    // optional payload without a value has c null, and an empty list, as in RemoveTrustedDevices
    // below, has c [].
    EXPECT_EQ(write_data(msg::Close{}), R"({"t":"Close"})");
    EXPECT_EQ(write_data(msg::NatType{}), R"({"t":"NatType","c":null})");
    EXPECT_EQ(write_data(msg::SyncConfig{}), R"({"t":"SyncConfig","c":null})");
    EXPECT_EQ(write_data(msg::Options{}), R"({"t":"Options","c":null})");
    EXPECT_EQ(write_data(msg::Socks{}), R"({"t":"Socks","c":null})");
    // An absent value inside a pair keeps its place as null, so the array still has two elements.
    EXPECT_EQ(write_data(msg::Config{NamedValue{"id", std::nullopt}}),
              R"({"t":"Config","c":["id",null]})");
    EXPECT_EQ(write_data(msg::RemoveTrustedDevices{}), R"({"t":"RemoveTrustedDevices","c":[]})");
    EXPECT_EQ(write_data(msg::RawMessage{}), R"({"t":"RawMessage","c":[]})");
    EXPECT_EQ(write_data(msg::Theme{"q\"b\\t\t\x01/\xC3\xA9"}),
              "{\"t\":\"Theme\",\"c\":\"q\\\"b\\\\t\\t\\u0001/\xC3\xA9\"}");
    EXPECT_EQ(write_data(msg::NatType{-2147483647 - 1}), R"({"t":"NatType","c":-2147483648})");
}

// Pins the key order of both records. The expected text is split over adjacent raw strings, which
// join with nothing between them, so a comma at the end of one piece belongs to the JSON.
TEST(DataWriterTest, ConfigurationPairIsWrittenInDeclarationOrder) {
    Config c = sample_config();
    // An empty id is the one field left out of the text: the first record starts at enc_id, while
    // the empty strings of the second record are still written as "".
    c.id.clear();
    Config2 c2;
    EXPECT_EQ(
        write_data(msg::SyncConfig{SyncConfigPair{c, c2}}),
        R"({"t":"SyncConfig","c":[{"enc_id":"00enc","password":"pw\"\\\t\u0001/é","salt":"salt",)"
        R"("key_pair":[[0,17,255],[]],"key_confirmed":true,"keys_confirmed":{"a":true,"b":false}},)"
        R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"",)"
        R"("socks":null,"options":{}}]})");
    auto back = read_data(write_data(msg::SyncConfig{SyncConfigPair{c, c2}}));
    ASSERT_TRUE(back);
    // The text has no id key, and reading it must still succeed and give an empty id.
    EXPECT_EQ((*back->sync_config())->first.id, "");
}

// Nested enums are not all written alike. File-system, mouse and keyboard actions repeat the t and
// c envelope inside the outer one. Keys and byte results use a one-member object instead, as in
// {"Raw":65535}, {"Ok":[]} or {"Err":"bad"}, and plain choices such as Return or ScrollRight are
// bare strings. Cursor carries its tag twice, once in the envelope and once as the first member of
// its own object. A whole float keeps its fraction, so 2.0f is written as 2.0, and Login writes
// its false and empty fields too.
TEST(DataWriterTest, RecordsAndNestedEnumsHaveTheirWrittenForms) {
    struct Case {
        Data data;
        std::string_view text;
    } cases[] = {
        {msg::Login{Login{.id = 1, .peer_id = "p", .name = "n", .keyboard = true}},
         R"({"t":"Login","c":{"id":1,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,)"
         R"("peer_id":"p","name":"n","avatar":"","authorized":false,"port_forward":"","keyboard":true,)"
         R"("clipboard":false,"audio":false,"file":false,"file_transfer_enabled":false,"restart":false,)"
         R"("recording":false,"block_input":false,"privacy_mode":false,"from_switch":false}})"},
        {msg::ChatMessage{{"hi"}}, R"({"t":"ChatMessage","c":{"text":"hi"}})"},
        {msg::SwitchPermission{{"file", true}},
         R"({"t":"SwitchPermission","c":{"name":"file","enabled":true}})"},
        {msg::FS{fs::CancelWrite{7}}, R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":7}}})"},
        {msg::FS{fs::WriteOffset{7, 0, 12}},
         R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":7,"file_num":0,"offset_blk":12}}})"},
        {msg::FS{fs::NewWrite{"/a", 7, 0, {{"x", 1024}, {"y", 0}}, true, 1024, 3}},
         R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/a","id":7,"file_num":0,"files":[["x",1024],["y",0]],)"
         R"("overwrite_detection":true,"total_size":1024,"conn_id":3}}})"},
        {msg::FS{fs::WriteBlock{7, 0, SharedBytes(Bytes{104, 105}), false}},
         R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":7,"file_num":0,"data":[104,105],"compressed":false}}})"},
        {msg::FS{fs::SendConfirm{Bytes{8, 1}}}, R"({"t":"FS","c":{"t":"SendConfirm","c":[8,1]}})"},
        {msg::PrivacyModeState{PrivacyModeResult{1, PrivacyModeState::OffByPeer, "x"}},
         R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer"},"x"]})"},
        {msg::Keyboard{keyboard::KeyDown{UnitKey::Return}},
         R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Return"}})"},
        {msg::Keyboard{keyboard::KeyClick{KeyLayout{'"'}}},
         R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"\""}}})"},
        {msg::Keyboard{keyboard::KeyUp{KeyRaw{65535}}},
         R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":65535}}})"},
        {msg::Keyboard{keyboard::Sequence{"ab"}},
         R"({"t":"Keyboard","c":{"t":"Sequence","c":"ab"}})"},
        {msg::KeyboardResponse{{true}},
         R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
        {msg::Mouse{mouse::MoveTo{1, -2}}, R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,-2]}})"},
        {msg::Mouse{mouse::Click{PointerButton::ScrollRight}},
         R"({"t":"Mouse","c":{"t":"Click","c":"ScrollRight"}})"},
        {msg::Mouse{mouse::Refresh{}}, R"({"t":"Mouse","c":{"t":"Refresh"}})"},
        {msg::Control{Resolution{1, 2, 3, 4}},
         R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4}}})"},
        {msg::DataPortableService{portable::Ping{}},
         R"({"t":"DataPortableService","c":{"t":"Ping"}})"},
        {msg::DataPortableService{portable::ConnCount{}},
         R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
        {msg::DataPortableService{portable::Mouse{{Bytes{1}, -1, "s", 2u, true, false}}},
         R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-1,"s",2,true,false]}})"},
        {msg::DataPortableService{portable::Pointer{{Bytes{}, 5}}},
         R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[],5]}})"},
        {msg::SwitchSidesUuid{{"a", "b", SwitchSidesUuidAction::Consume, std::nullopt}},
         R"({"t":"SwitchSidesUuid","c":["a","b","Consume",null]})"},
        {msg::ReadJobInitResult{{1, 2, true, 3, BytesResult{Bytes{}}}},
         R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Ok":[]}}})"},
        {msg::FileBlockFromCM{{1, 2, SharedBytes(Bytes(1000, 7)), true, 3}},
         R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})"},
        {msg::FileReadError{{1, 2, "e", 3}},
         R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":"e","conn_id":3}})"},
        {msg::FileDigestFromCM{{1, 2, 3, 4, true, 5}},
         R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":3,"file_size":4,"is_resume":true,"conn_id":5}})"},
        {msg::AllFilesResult{{1, 2, "/p", BytesResult{std::string("bad")}}},
         R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"/p","result":{"Err":"bad"}}})"},
        {msg::Whiteboard{WhiteboardEvent{"w", Cursor{1.5f, 2.0f, 0, 0, ""}}},
         R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":2.0,"argb":0,"btns":0,"text":""}}]})"},
        {msg::Whiteboard{WhiteboardEvent{"w", event::Clear{}}},
         R"({"t":"Whiteboard","c":["w",{"t":"Clear"}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_data(c.data), c.text);
        // Reads the expected text and not the writer's output, so the reader is still checked
        // against the right form when the comparison above fails, which does not end the test.
        auto back = read_data(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().to_string();
        // the block of a file block never travels
        if (auto* block = c.data.get_if<msg::FileBlockFromCM>()) {
            // The case is const, so the expectation is a changed copy. The sample holds a block of
            // 1000 bytes, its text has no member for them, and the message read back is therefore
            // equal only once the block is emptied. Comparing with the original would fail.
            auto sent = *block;
            sent.value.block = SharedBytes();
            EXPECT_EQ(*back, Data(sent)) << c.text;
        } else {
            EXPECT_EQ(*back, c.data) << c.text;
        }
    }
}

}  // namespace
}  // namespace lumavane::ipc
