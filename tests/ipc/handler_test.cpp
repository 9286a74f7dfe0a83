// The handler's configuration, option and record rows, driven directly over a socket pair (the
// protected endpoint lets only `SyncConfig` through to it).
#include "ipc/handler.hpp"

#include <gtest/gtest.h>

#include "support/handler_fixture.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/paths.hpp"

namespace lumavane::ipc {
namespace {

namespace cfg = zel_common::config;

using test::HandlerTest;

TEST_F(HandlerTest, QueriesAndUnansweredRows) {
    struct Case {
        Data request;
        std::string reply;
    };
    const std::vector<Case> cases{
        {Data(msg::HwCodecConfig{}), R"({"t":"HwCodecConfig","c":null})"},
        {Data(msg::NatType{}), R"({"t":"NatType","c":0})"},
        {Data(msg::ConfirmedKey{}), R"({"t":"ConfirmedKey","c":null})"},
        {Data(msg::Config{NamedValue{"no-such-name", std::nullopt}}),
         R"({"t":"Config","c":["no-such-name",null]})"},
        {Data(msg::Config{NamedValue{"Permanent-Password", "x"}}), ""},
        {Data(msg::WaylandScreencastRestoreToken{StringPair{"k", "Get"}}), ""},
        {Data(msg::WaylandScreencastRestoreToken{StringPair{"k", "clear"}}),
         R"({"t":"WaylandScreencastRestoreToken","c":["k",""]})"},
        {Data(msg::InstallOption{}), ""},
        {Data(msg::Login{}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(handle(c.request), c.reply) << write_data(c.request);
}

TEST_F(HandlerTest, ConfigurationNames) {
    const std::string id = handle(Data(msg::Config{NamedValue{"id", std::nullopt}}));
    EXPECT_EQ(id.rfind(R"({"t":"Config","c":["id",")", 0), 0u) << id;

    EXPECT_EQ(handle(Data(msg::Config{NamedValue{"id", ""}})), "");
    EXPECT_TRUE(log_.contains("Ignoring empty id write over IPC"));
    EXPECT_EQ(handle(Data(msg::Config{NamedValue{"id", std::nullopt}})), id);

    EXPECT_EQ(handle(Data(msg::Config{NamedValue{"unlock-pin", "1234"}})), "");
    EXPECT_TRUE(log_.contains("unlock-pin updated"));
    EXPECT_EQ(handle(Data(msg::Config{NamedValue{"unlock-pin", std::nullopt}})),
              R"({"t":"Config","c":["unlock-pin","1234"]})");
    EXPECT_EQ(cfg::Config2::get().unlock_pin, "1234");

    const std::string otp =
        handle(Data(msg::Config{NamedValue{"temporary-password", std::nullopt}}));
    handle(Data(msg::Config{NamedValue{"temporary-password", "ignored"}}));
    EXPECT_NE(handle(Data(msg::Config{NamedValue{"temporary-password", std::nullopt}})), otp);
    EXPECT_EQ(otp.find("ignored"), std::string::npos);

    // The product's own name: "hide_cm" has no answer.
    EXPECT_EQ(handle(Data(msg::Config{NamedValue{"hide_cm", std::nullopt}})),
              R"({"t":"Config","c":["hide_cm",null]})");
    cfg::set_app_name("Branded");
    EXPECT_EQ(handle(Data(msg::Config{NamedValue{"hide_cm", std::nullopt}})),
              R"({"t":"Config","c":["hide_cm","false"]})");

    EXPECT_EQ(handle(Data(msg::Config{NamedValue{"permanent-password", "secret"}})),
              R"({"t":"Config","c":["permanent-password","Y"]})");
    EXPECT_EQ(handle(Data(msg::Config{NamedValue{"permanent-password-set", std::nullopt}})),
              R"({"t":"Config","c":["permanent-password-set","Y"]})");
}

TEST(FingerprintTest, GroupsOfFourHexDigits) {
    EXPECT_EQ(fingerprint_text({}), "");
    EXPECT_EQ(fingerprint_text({0x01, 0xab, 0xcd, 0xef, 0x02}), "01ab cdef 02");
    EXPECT_EQ(fingerprint_text(std::vector<std::uint8_t>(32, 0xff)).size(), 79u);
}

}  // namespace
}  // namespace lumavane::ipc
