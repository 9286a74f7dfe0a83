/*
 * Follows the list of trusted devices from JSON text through sealing to storage and back.
 * put_trusted_devices serializes and seals the list into the trusted_devices field of Config2 and
 * writes the options file. Config::trusted_devices opens that field, drops expired devices and
 * from then on answers from TRUSTED_DEVICES_CACHE, until a removal or a record with another list
 * comes in. sync_list brings in such records from the side, and a clock under the tests' control
 * makes expiry exact to the millisecond.
 */
#include "zel_common/config/trusted_devices.hpp"

#include <atomic>
#include <limits>

#include "support/config_fixture.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/password_security.hpp"

namespace zel_common::config::testing {
namespace {

namespace ps = password_security;
using Devices = std::vector<TrustedDevice>;
using Clock = std::chrono::system_clock;

constexpr std::int64_t kNow = 1'800'000'000'000;  // a fixed wall clock, in ms
// The clock hook reads this on each call, so a test moves time by assigning to it.
std::atomic<std::int64_t> g_now_ms{kNow};

TrustedDevice device(Bytes hwid, std::int64_t time, std::string id = "123456789") {
    return {std::move(hwid), time, std::move(id), "desk", "Mac OS"};
}

class TrustedDevicesTest : public ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // The variable outlives the fixture and some tests move it, so it is set back for each
        // one.
        g_now_ms = kNow;
        set_wall_clock_for_test(
            [] { return Clock::time_point(std::chrono::milliseconds(g_now_ms.load())); });
    }
    void TearDown() override {
        // Takes the hook out again so that the fixed clock does not reach tests of other fixtures.
        set_wall_clock_for_test(nullptr);
        ConfigTest::TearDown();
    }
    static std::string stored_text() { return Config2::get().trusted_devices; }
    static std::string stored_json() { return ps::decrypt_stored_text(stored_text()).text; }
    // Hands over a whole record whose list is `json`, sealed, as a user-side process would.
    static void sync_list(const std::string& json) {
        // Starting from the current record keeps its other fields. The list goes in directly,
        // without the steps of put_trusted_devices, so expired or malformed lists can be brought
        // in as well.
        Config2 r = Config2::get();
        r.trusted_devices = ps::encrypt_stored_text(json, kTrustedDevicesJsonLimit);
        Config2::put(r);
    }
};

TEST_F(TrustedDevicesTest, ListIsStoredSealedAsCompactJson) {
    Devices list = {device({1, 0, 255}, kNow, "id \"1\""), device({}, kNow - 5)};
    Config::put_trusted_devices(list);
    // Member order and the lack of spaces belong to the expected text, so it is compared whole.
    // The hwid bytes are written as numbers, and the quotes inside the id are escaped.
    const std::string json =
        R"([{"hwid":[1,0,255],"time":1800000000000,"id":"id \"1\"","name":"desk",)"
        R"("platform":"Mac OS"},{"hwid":[],"time":1799999999995,"id":"123456789",)"
        R"("name":"desk","platform":"Mac OS"}])";
    EXPECT_EQ(serialize_trusted_devices(list), json);
    EXPECT_TRUE(ps::decrypt_stored_text(stored_text()).decrypted);
    EXPECT_EQ(stored_json(), json);
    EXPECT_EQ(Config2::load().trusted_devices, stored_text());
    // The device name must not be readable in the file.
    EXPECT_EQ(read_file(options_file()).find("desk"), std::string::npos);
    EXPECT_EQ(Config::trusted_devices(), list);
    EXPECT_EQ(Config::trusted_devices_json(), json);

    // A new process reads the same list from the file.
    reset_config_stores_for_test();
    // The list was sealed under a key made from this identifier, so the same one is needed to open
    // it.
    set_uuid(kMachineUuid);
    EXPECT_EQ(Config::trusted_devices(), list);

    Config::put_trusted_devices({});
    // An emptied list is stored as a sealed "[]", which keeps it apart from a record that holds no
    // list at all.
    EXPECT_FALSE(stored_text().empty());
    EXPECT_EQ(stored_json(), "[]");
    EXPECT_EQ(Config::trusted_devices_json(), "[]");
    EXPECT_NE(serialize_trusted_devices({device({1}, -42)}).find(R"("time":-42,)"),
              std::string::npos);
}

TEST_F(TrustedDevicesTest, DevicesExpireNinetyDaysAfterTheyWereTrusted) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // A device is kept up to and including an age of 90 days. The largest and smallest times are
    // there for the arithmetic, since kNow minus the smallest int64 does not fit in 64 bits. A
    // clock before 1970 counts as 0: with now at -5000, a time one millisecond below minus the
    // lifetime is dropped, although the plain difference is 4999 ms short of 90 days.
    struct Case {
        const char* name;
        std::int64_t now, time;
        bool kept;
    } cases[] = {
        {"exactly 90 days", kNow, kNow - kTrustedDeviceLifetimeMs, true},
        {"one millisecond more", kNow, kNow - kTrustedDeviceLifetimeMs - 1, false},
        {"trusted now", kNow, kNow, true},
        {"in the future", kNow, kNow + 1000, true},
        {"largest time", kNow, max, true},
        {"smallest time", kNow, min, false},
        {"clock before 1970, exactly 90 days", -5000, -kTrustedDeviceLifetimeMs, true},
        {"clock before 1970, older", -5000, -kTrustedDeviceLifetimeMs - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_now_ms = c.now;
        Devices list = {device({7}, c.time)};
        Config::put_trusted_devices(list);
        EXPECT_EQ(Config::trusted_devices(), c.kept ? list : Devices{});
        // An expired device has to be gone from the stored text too, not just from the answer.
        EXPECT_EQ(stored_json(), serialize_trusted_devices(c.kept ? list : Devices{}));
    }
}

TEST_F(TrustedDevicesTest, JsonTextOverOneMebibyteIsRefused) {
    Config::put_trusted_devices({device({9}, kNow)});
    const std::string before = stored_text();
    TrustedDevice big = device({1}, kNow);
    big.name.clear();
    // The size is measured with an empty name, and each n adds exactly one byte because JSON does
    // not escape it. That fills the text to the limit and not a byte further.
    big.name.assign(kTrustedDevicesJsonLimit - serialize_trusted_devices({big}).size(), 'n');
    ASSERT_EQ(serialize_trusted_devices({big}).size(), kTrustedDevicesJsonLimit);
    Config::put_trusted_devices({big});
    EXPECT_EQ(Config::trusted_devices(), Devices{big});
    EXPECT_EQ(stored_json().size(), kTrustedDevicesJsonLimit);

    const std::string at_limit = stored_text();
    big.name += 'n';
    log_.clear();
    // One more character gives 1048576 + 1 bytes, the number in the message.
    Config::put_trusted_devices({big});
    EXPECT_EQ(logged(log::Level::Error),
              (std::vector<std::string>{"Trusted devices too large: 1048577"}));
    // A refused list changes nothing: the record, the file and the list that is read back all stay
    // on the previous one, whose name is one character shorter.
    EXPECT_EQ(stored_text(), at_limit);
    EXPECT_EQ(Config2::load().trusted_devices, at_limit);
    EXPECT_EQ(Config::trusted_devices().at(0).name.size(), big.name.size() - 1);
    EXPECT_NE(before, at_limit);
}

TEST_F(TrustedDevicesTest, WhatTheReaderAccepts) {
    // Ends the object with three valid members, so a case that appends it spells out only hwid and
    // time.
    const std::string tail = R"(,"id":"i","name":"n","platform":"p"})";
    // The reader takes the whole list or nothing, so one bad element is not just skipped. An
    // element is an object with its members in any order, where unknown ones are ignored, or an
    // array of exactly five values in the order hwid, time, id, name, platform. Numbers must be
    // written as integers: 5e3 and 1.0 are refused although their values are whole.
    struct Case {
        const char* name;
        std::string json;
        // nullopt means the text was refused; Devices{} is a valid list with nothing in it.
        std::optional<Devices> expected;
    } cases[] = {
        {"empty", "[]", Devices{}},
        {"white space", " \t\r\n[ \n{ \"hwid\" : [ 1 , 2 ] , \"time\" : 5" + tail + " ] \n",
         Devices{{{1, 2}, 5, "i", "n", "p"}}},
        {"members in another order",
         R"([{"platform":"p","name":"n","id":"i","time":5,"hwid":[3]}])",
         Devices{{{3}, 5, "i", "n", "p"}}},
        {"extra member", R"([{"extra":{"x":[1,null]},"hwid":[],"time":5)" + tail + "]",
         Devices{{{}, 5, "i", "n", "p"}}},
        {"array element", R"([[[1],5,"i","n","p"]])", Devices{{{1}, 5, "i", "n", "p"}}},
        {"hwid as a string", R"([{"hwid":"abc","time":5)" + tail + "]",
         Devices{{{97, 98, 99}, 5, "i", "n", "p"}}},
        {"hwid string with escapes", R"([{"hwid":"a\u00e9\n","time":5)" + tail + "]",
         Devices{{{'a', 0xC3, 0xA9, '\n'}, 5, "i", "n", "p"}}},
        {"largest time", R"([{"hwid":[],"time":9223372036854775807)" + tail + "]",
         Devices{{{}, std::numeric_limits<std::int64_t>::max(), "i", "n", "p"}}},
        {"smallest time", R"([{"hwid":[],"time":-9223372036854775808)" + tail + "]",
         Devices{{{}, std::numeric_limits<std::int64_t>::min(), "i", "n", "p"}}},
        {"array of four", R"([[[1],5,"i","n"]])", std::nullopt},
        {"array of six", R"([[[1],5,"i","n","p","x"]])", std::nullopt},
        {"hwid 256", R"([{"hwid":[256],"time":5)" + tail + "]", std::nullopt},
        {"hwid -1", R"([{"hwid":[-1],"time":5)" + tail + "]", std::nullopt},
        {"hwid 1.0", R"([{"hwid":[1.0],"time":5)" + tail + "]", std::nullopt},
        {"hwid null", R"([{"hwid":null,"time":5)" + tail + "]", std::nullopt},
        {"time twice", R"([{"hwid":[],"time":5,"time":6)" + tail + "]", std::nullopt},
        {"time missing", R"([{"hwid":[])" + tail + "]", std::nullopt},
        {"time with a fraction", R"([{"hwid":[],"time":5.5)" + tail + "]", std::nullopt},
        {"time with an exponent", R"([{"hwid":[],"time":5e3)" + tail + "]", std::nullopt},
        {"time too large", R"([{"hwid":[],"time":9223372036854775808)" + tail + "]", std::nullopt},
        {"time as a string", R"([{"hwid":[],"time":"5")" + tail + "]", std::nullopt},
        {"id null", R"([{"hwid":[],"time":5,"id":null,"name":"n","platform":"p"}])", std::nullopt},
        {"one bad element spoils the list",
         R"([{"hwid":[],"time":5)" + tail + R"(,{"hwid":[],"time":5}])", std::nullopt},
        {"trailing comma", R"([{"hwid":[],"time":5)" + tail + ",]", std::nullopt},
        {"text after the list", "[] x", std::nullopt},
        {"object at the top", R"({"hwid":[],"time":5,"id":"i","name":"n","platform":"p"})",
         std::nullopt},
        {"element of another type", "[5]", std::nullopt},
        {"unclosed", "[", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_trusted_devices(c.json), c.expected);
    }
}

TEST_F(TrustedDevicesTest, UnreadableListReadsEmptyAndIsCachedButKeptInTheFile) {
    // The sealed text opens, but its element has four values where five are needed, so only the
    // parsing fails.
    sync_list(R"([[[1],5,"i","n"]])");
    const std::string stored = stored_text();
    EXPECT_TRUE(Config::trusted_devices().empty());
    // A read that cannot parse the list must not store an empty one over it.
    EXPECT_EQ(stored_text(), stored);
    EXPECT_EQ(Config2::load().trusted_devices, stored);
    // A failed parse still counts as loaded, in contrast to text that does not open at all.
    EXPECT_TRUE(TRUSTED_DEVICES_CACHE.read([](const auto& c) { return c.loaded; }));
    EXPECT_EQ(Config::trusted_devices_json(), "[]");
    // A record that brings a readable list replaces what was cached.
    sync_list(serialize_trusted_devices({device({1}, kNow)}));
    EXPECT_EQ(Config::trusted_devices(), Devices{device({1}, kNow)});
    EXPECT_TRUE(logged(log::Level::Error).empty());
}

TEST_F(TrustedDevicesTest, TextThatDoesNotOpenIsRetriedOnEveryCall) {
    // The three texts are an empty field, plain text, and 40 bytes that look like a box but do not
    // open.
    for (std::string text :
         {std::string(), std::string("not sealed"), "00" + ps::base64_encode(Bytes(40, 3))}) {
        SCOPED_TRACE(text);
        reset_config_stores_for_test();
        set_uuid(kMachineUuid);
        Config2 r;
        r.trusted_devices = text;
        Config2::put(r);
        EXPECT_TRUE(Config::trusted_devices().empty());
        // The second call must behave like the first, since a failed opening leaves the cache
        // unloaded.
        EXPECT_TRUE(Config::trusted_devices().empty());
        EXPECT_EQ(stored_text(), text);
        EXPECT_FALSE(TRUSTED_DEVICES_CACHE.read([](const auto& c) { return c.loaded; }));
        Devices list = {device({1}, kNow)};
        // A readable list has to get through right after the failures, without a new reset.
        sync_list(serialize_trusted_devices(list));
        EXPECT_EQ(Config::trusted_devices(), list);
    }
}

TEST_F(TrustedDevicesTest, ExpiredDevicesInTheStoredListAreDroppedAndStoredBack) {
    TrustedDevice fresh = device({1}, kNow), old = device({2}, kNow - kTrustedDeviceLifetimeMs - 1);
    sync_list(serialize_trusted_devices({old, fresh}));
    // The first read drops the old device and stores the shorter list, so a call that looks like a
    // plain getter can write the options file.
    EXPECT_EQ(Config::trusted_devices(), Devices{fresh});
    EXPECT_EQ(ps::decrypt_stored_text(Config2::load().trusted_devices).text,
              serialize_trusted_devices({fresh}));

    // Once loaded the cache is returned as it is, without an expiry check, until a removal or
    // a record with another list.
    g_now_ms = kNow + kTrustedDeviceLifetimeMs + 1;
    EXPECT_EQ(Config::trusted_devices(), Devices{fresh});
    // No identifier is given, so nothing is removed by name, but the call still runs the expiry
    // check on the cached list. By now fresh is one millisecond past its lifetime.
    Config::remove_trusted_devices({});
    EXPECT_TRUE(Config::trusted_devices().empty());
    TrustedDevice later = device({3}, g_now_ms);
    // This list brings fresh back although it has expired; loading it checks expiry again, so
    // later alone remains.
    sync_list(serialize_trusted_devices({fresh, later}));
    EXPECT_EQ(Config::trusted_devices(), Devices{later});
    EXPECT_EQ(stored_json(), serialize_trusted_devices({later}));
}

TEST_F(TrustedDevicesTest, ARecordWithAnotherListReplacesTheCachedOne) {
    TrustedDevice a = device({1}, kNow, "a"), b = device({2}, kNow, "b"),
                  c = device({3}, kNow, "c");
    sync_list(serialize_trusted_devices({a, b}));
    EXPECT_EQ(Config::trusted_devices(), (Devices{a, b}));
    // If the cache kept {a, b} here, the removal below would store b again and lose c.
    sync_list(serialize_trusted_devices({a, c}));
    EXPECT_EQ(Config::trusted_devices(), (Devices{a, c}));
    Config::remove_trusted_devices({{1}});
    EXPECT_EQ(stored_json(), serialize_trusted_devices({c}));
    EXPECT_EQ(ps::decrypt_stored_text(Config2::load().trusted_devices).text,
              serialize_trusted_devices({c}));

    // A record whose other fields change keeps the cache; one that drops the list empties it.
    Config2 r = Config2::get();
    r.serial = 9;
    // The copy brings back the sealed list exactly as it was; sealing the same devices again would
    // give another text because of the new nonce.
    Config2::put(r);
    EXPECT_TRUE(TRUSTED_DEVICES_CACHE.read([](const auto& t) { return t.loaded; }));
    r.trusted_devices.clear();
    Config2::put(r);
    EXPECT_TRUE(Config::trusted_devices().empty());
    EXPECT_FALSE(TRUSTED_DEVICES_CACHE.read([](const auto& t) { return t.loaded; }));
}

TEST_F(TrustedDevicesTest, RemovingComparesWholeIdentifiersAndAlwaysRewrites) {
    // {1} and {1, 2, 3} share a beginning with {1, 2} and must survive its removal. Both entries
    // with {1, 2} go, although their ids differ.
    Devices list = {device({1, 2}, kNow), device({1}, kNow), device({1, 2, 3}, kNow),
                    device({1, 2}, kNow, "again")};
    Config::put_trusted_devices(list);
    Config::remove_trusted_devices({{1, 2}, {9}});
    EXPECT_EQ(Config::trusted_devices(), (Devices{list[1], list[2]}));
    EXPECT_EQ(stored_json(), serialize_trusted_devices({list[1], list[2]}));

    std::filesystem::remove(options_file());
    // No device has this identifier, yet the file deleted just before must come back, because a
    // removal stores the list even when nothing matched.
    Config::remove_trusted_devices({{7, 7}});
    EXPECT_TRUE(exists(options_file()));
    EXPECT_EQ(Config::trusted_devices(), (Devices{list[1], list[2]}));

    // With nothing stored, the call still stores (an empty list) and loads the cache.
    reset_config_stores_for_test();
    set_uuid(kMachineUuid);
    std::filesystem::remove(options_file());
    Config::remove_trusted_devices({{1}});
    EXPECT_TRUE(exists(options_file()));
    EXPECT_EQ(stored_json(), "[]");
    // A plain read with nothing stored leaves the cache unloaded; a removal fills it, because it
    // stores a list of its own.
    EXPECT_TRUE(TRUSTED_DEVICES_CACHE.read([](const auto& c) { return c.loaded; }));
}

}  // namespace
}  // namespace zel_common::config::testing
