// The handler's configuration, option and record rows, driven directly over a socket pair (the
// protected endpoint lets only `SyncConfig` through to it).
#include "ipc/handler.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/config_fixture.hpp"
#include "support/handler_fixture.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/local_settings.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/password.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/config/trusted_devices.hpp"
#include "zel_common/log_capture.hpp"
#include "zel_common/password_security.hpp"

namespace lumavane::ipc {
namespace {

namespace cfg = zel_common::config;

// Each test sends requests through the base fixture's handle() and compares the serialised reply,
// where an empty string stands for a request that gets no answer; it then looks at the stores or
// the log to see what the request did. A Config request carries a name and an optional value: with
// a value it writes, without one it queries, and the two helpers here build those two shapes.
// capture_ gathers log records that the salt test sorts by level.
class HandlerTest : public test::HandlerTest {
  protected:
    void TearDown() override {
        // The salt test installs its own random source. TearDown runs even after a fatal
        // assertion, so clearing the source here keeps the counting one from reaching a later
        // test.
        cfg::set_random_source_for_test(nullptr);
        test::HandlerTest::TearDown();
    }
    // What comes back from a write depends on the name: salt and unlock-pin give an empty string,
    // while permanent-password is answered with "Y".
    std::string set_config(const std::string& name, const std::string& value) {
        return handle(Data(msg::Config{NamedValue{name, value}}));
    }
    // std::nullopt is what makes this a query. An empty string would count as a write, which is
    // how ConfigurationNames tries to blank the id.
    std::string query_config(const std::string& name) {
        return handle(Data(msg::Config{NamedValue{name, std::nullopt}}));
    }
    zel_common::log::CaptureSink capture_;
};

// Names and actions match by exact case: "Permanent-Password" and "Get" go unanswered here, while
// the lower-case spellings get replies in the tests below. A query for an unknown name is still
// answered, with null, so silence does not signal an unknown name.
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
    // The id is not known beforehand, so only the start of the reply is compared. rfind with
    // position 0 can match nowhere but at the front, which makes it a prefix test.
    EXPECT_EQ(id.rfind(R"({"t":"Config","c":["id",")", 0), 0u) << id;

    // An empty id must leave the stored one alone: the write is logged and dropped, and the next
    // query has to return the very reply saved above.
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
    // Writing this name does not set the password to a chosen text; its visible effect is that the
    // next query returns a different password from the one read before.
    handle(Data(msg::Config{NamedValue{"temporary-password", "ignored"}}));
    EXPECT_NE(handle(Data(msg::Config{NamedValue{"temporary-password", std::nullopt}})), otp);
    EXPECT_EQ(otp.find("ignored"), std::string::npos);

    // The product's own name: "hide_cm" has no answer.
    EXPECT_EQ(handle(Data(msg::Config{NamedValue{"hide_cm", std::nullopt}})),
              R"({"t":"Config","c":["hide_cm",null]})");
    // The answer depends on the application name at the time of the query, so the null case above
    // has to run before this change.
    cfg::set_app_name("Branded");
    EXPECT_EQ(handle(Data(msg::Config{NamedValue{"hide_cm", std::nullopt}})),
              R"({"t":"Config","c":["hide_cm","false"]})");

    EXPECT_EQ(handle(Data(msg::Config{NamedValue{"permanent-password", "secret"}})),
              R"({"t":"Config","c":["permanent-password","Y"]})");
    EXPECT_EQ(handle(Data(msg::Config{NamedValue{"permanent-password-set", std::nullopt}})),
              R"({"t":"Config","c":["permanent-password-set","Y"]})");
}

TEST_F(HandlerTest, RemovalWorksOnTheLastSyncedTrustedDevices) {
    const auto now = cfg::trusted_devices_now_ms();
    const cfg::TrustedDevice a{{1}, now, "a", "A", "Mac OS"}, b{{2}, now, "b", "B", "Mac OS"},
        c{{3}, now, "c", "C", "Mac OS"};
    // Starts from the current Config2 and replaces the device list alone, so the other settings
    // travel back unchanged. The list is stored as encrypted text, hence the serialise and encrypt
    // steps before the record is sent.
    auto sync = [&](const std::vector<cfg::TrustedDevice>& list) {
        cfg::Config2 record = cfg::Config2::get();
        record.trusted_devices = zel_common::password_security::encrypt_stored_text(
            cfg::serialize_trusted_devices(list), cfg::kTrustedDevicesJsonLimit);
        EXPECT_EQ(handle(Data(msg::SyncConfig{SyncConfigPair{cfg::Config::get(), record}})),
                  R"({"t":"SyncConfig","c":null})");
    };
    // The device list is JSON text inside a JSON string, so its quotes arrive escaped. That is why
    // the searches below look for b with a backslash before each quote.
    auto listed = [&] {
        return handle(Data(msg::Config{NamedValue{"trusted-devices", std::nullopt}}));
    };
    sync({a, b});
    EXPECT_NE(listed().find(R"(\"b\")"), std::string::npos);
    sync({a, c});  // b revoked by the newer record
    EXPECT_EQ(listed().find(R"(\"b\")"), std::string::npos) << listed();
    // Removes device a by its id, the single byte 1. The last synced list was {a, c}, so {c} must
    // remain; a removal that worked on the first list {a, b} would bring back b and lose c.
    handle(Data(msg::RemoveTrustedDevices{SharedBytesList{SharedBytes(cfg::Bytes{1})}}));
    // The file and the accessor are checked separately, because a removal could reach one and not
    // the other. load() returns the list still encrypted, so it is decrypted before the
    // comparison.
    const auto stored =
        zel_common::password_security::decrypt_stored_text(cfg::Config2::load().trusted_devices);
    EXPECT_EQ(stored.text, cfg::serialize_trusted_devices({c}));
    EXPECT_EQ(cfg::Config::trusted_devices(), std::vector<cfg::TrustedDevice>{c});
}

TEST_F(HandlerTest, SaltIsMadeByTheStoreFromItsOwnAlphabet) {
    // Random values 0, 1, 2, ...: the salt spells the salt alphabet once.
    cfg::set_random_source_for_test([] {
        // The lambda captures nothing, so its counter lives in a static; being atomic, it hands
        // out distinct numbers even if several threads ask.
        static std::atomic<std::uint64_t> next{0};
        return next++;
    });
    const std::string salt(cfg::kSaltAlphabet);
    EXPECT_EQ(query_config("salt"), R"({"t":"Config","c":["salt",")" + salt + R"("]})");
    // load() shows that the query did more than answer: the salt it made was also saved.
    EXPECT_EQ(cfg::Config::load().salt, salt);
    EXPECT_EQ(query_config("salt"), R"({"t":"Config","c":["salt",")" + salt + R"("]})");
}

TEST_F(HandlerTest, SaltWriteFollowsTheStoresRules) {
    // Fatal on failure, since the hashed form read on the next line is the input for two of the
    // cases.
    ASSERT_TRUE(cfg::Config::put_permanent_password("secret"));
    const std::string hashed = cfg::Config::get().password;
    // Both foreign texts have a storage prefix, "00" or "01", followed by base64 of repeated
    // filler bytes rather than a password stored here. The store must treat them like a hash and
    // keep the old salt.
    const std::string foreign_sealed =
        "00" + zel_common::password_security::base64_encode(cfg::Bytes(40, 7));
    const std::string foreign_current =
        "01" + zel_common::password_security::base64_encode(cfg::Bytes(90, 7));
    constexpr const char* kRefused = "Refusing to set salt because permanent password is hashed";
    constexpr const char* kEmpty =
        "Salt is empty but permanent password is hashed and salt is empty";
    struct Case {
        const char* name;
        std::string password, salt;
        std::string kept;             // the salt afterwards
        const char* error = nullptr;  // the store's own line, if any
        const char* warning = nullptr;
    } cases[] = {
        {"no password", "", "old", "new"},
        {"plain password", "plain", "old", "new"},
        {"hash storage with a salt", hashed, "old", "old", kRefused},
        {"hash storage without a salt", hashed, "", "new", nullptr, kEmpty},
        {"foreign sealed text", foreign_sealed, "old", "old", kRefused},
        {"foreign current form", foreign_current, "old", "old", kRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg::Config record = cfg::Config::get();
        record.password = c.password;
        record.salt = c.salt;
        // The record is put directly so that each case starts from its own password and salt. The
        // capture is cleared afterwards, which leaves only lines logged by the salt write itself.
        cfg::Config::put(record);
        capture_.clear();
        EXPECT_EQ(set_config("salt", "new"), "");
        EXPECT_EQ(cfg::Config::get().salt, c.kept);
        auto lines = [&](zel_common::log::Level level) {
            std::vector<std::string> out;
            for (const auto& r : capture_.records_for("zel_common::config"))
                if (r.level == level) out.push_back(r.message);
            return out;
        };
        using V = std::vector<std::string>;
        // Whole lists are compared, so an extra error or warning fails the case just as a missing
        // one does. A null pointer in the table means that no line of that level may appear.
        EXPECT_EQ(lines(zel_common::log::Level::Error), c.error ? V{c.error} : V{});
        EXPECT_EQ(lines(zel_common::log::Level::Warn), c.warning ? V{c.warning} : V{});
        EXPECT_TRUE(capture_.contains("salt updated"));  // logged whatever the store did
    }
}

TEST_F(HandlerTest, UnlockPinRowsUseThePinAccessors) {
    EXPECT_EQ(set_config("unlock-pin", "1357"), "");
    EXPECT_EQ(query_config("unlock-pin"), R"({"t":"Config","c":["unlock-pin","1357"]})");
    EXPECT_EQ(cfg::Config2::load().unlock_pin.substr(0, 2), "00");  // sealed in the file

    // A PIN write changes the PIN alone: it never puts back an older copy of the record that
    // another writer changed meanwhile. The other writer here finds, each time, what it left.
    std::atomic<bool> done{false}, went_back{false};
    // The writer raises nat_type by one each round and remembers the result. If it left 5 and a
    // PIN write put back a record holding 4, the next round would find 4 instead of 5 and set
    // went_back. Check and increment share one write call.
    std::thread writer([&] {
        std::int32_t mine = cfg::Config::nat_type();
        while (!done) {
            cfg::CONFIG2_STORE.write([&](cfg::Config2& c) {
                if (c.nat_type != mine) went_back = true;
                c.nat_type = ++mine;
            });
            std::this_thread::yield();
        }
    });
    for (int k = 0; k < 20 && !went_back; ++k) set_config("unlock-pin", std::to_string(k));
    // The flag must be set before the join, because the writer loops until it sees it. went_back
    // is read for the verdict after the thread has ended.
    done = true;
    writer.join();
    EXPECT_FALSE(went_back);

    // With this option set, a query gives an empty PIN and a write does not take effect. It comes
    // last because it would also block the PIN writes above.
    cfg::insert_option(cfg::BUILTIN_OPTIONS, "disable-unlock-pin", "Y");
    EXPECT_EQ(query_config("unlock-pin"), R"({"t":"Config","c":["unlock-pin",""]})");
    set_config("unlock-pin", "2468");
    EXPECT_NE(cfg::Config2::get().unlock_pin, "2468");
}

TEST_F(HandlerTest, RestoreTokenRowsUseTheLocalSettings) {
    auto token = [&](const std::string& key, const std::string& action) {
        return handle(Data(msg::WaylandScreencastRestoreToken{StringPair{key, action}}));
    };
    // "br" is stored but "pt-br" is answered, which shows that the row reads through the settings
    // accessor and not the raw stored value.
    cfg::LocalSettings::put_option("lang", "br");
    cfg::LocalSettings::put_option("restore-token", "tok-1");
    EXPECT_EQ(token("lang", "get"),
              R"({"t":"WaylandScreencastRestoreToken","c":["lang","pt-br"]})");
    EXPECT_EQ(token("restore-token", "get"),
              R"({"t":"WaylandScreencastRestoreToken","c":["restore-token","tok-1"]})");
    EXPECT_NE(read_file(cfg::Config::file_path("_local")).find("tok-1"), std::string::npos);

    // Clearing has to remove the token from the file as well as from the accessor. A later "get"
    // still receives a reply, holding an empty string rather than null.
    EXPECT_EQ(token("restore-token", "clear"),
              R"({"t":"WaylandScreencastRestoreToken","c":["restore-token",""]})");
    EXPECT_EQ(cfg::LocalSettings::option("restore-token"), "");
    EXPECT_EQ(read_file(cfg::Config::file_path("_local")).find("tok-1"), std::string::npos);
    EXPECT_EQ(token("restore-token", "get"),
              R"({"t":"WaylandScreencastRestoreToken","c":["restore-token",""]})");
}

TEST(FingerprintTest, GroupsOfFourHexDigits) {
    EXPECT_EQ(fingerprint_text({}), "");
    // Five bytes give ten hex digits, grouped as 4, 4 and 2. The last group may be short, and no
    // space follows it.
    EXPECT_EQ(fingerprint_text({0x01, 0xab, 0xcd, 0xef, 0x02}), "01ab cdef 02");
    // 32 bytes give 64 digits in 16 groups, with 15 spaces between them: 64 + 15 = 79.
    EXPECT_EQ(fingerprint_text(std::vector<std::uint8_t>(32, 0xff)).size(), 79u);
}

}  // namespace
}  // namespace lumavane::ipc
