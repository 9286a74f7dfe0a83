// The answer to a `SyncConfig` query is written from the stores: it must be, byte for byte, the
// text of the message built from copies of both records, whatever they hold and while they
// change.
#include "ipc/sync_config_reply.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/handler_fixture.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/config_store.hpp"

namespace lumavane::ipc {
namespace {

namespace cfg = zel_common::config;

// The reply as it was built before: copies of both records in a message, then its text.
std::string copied_reply() {
    return write_data(
        Data(msg::SyncConfig{SyncConfigPair{cfg::Config::get(), cfg::Config2::get()}}));
}

cfg::Bytes counting(std::size_t n, std::uint8_t from) {
    cfg::Bytes b(n);
    for (auto& x : b) x = from++;
    return b;
}

cfg::Config filled_config(std::string text, std::string key) {
    cfg::Config c;
    c.id = "123456789";
    c.enc_id = "00c2VhbGVkIGlk" + text;
    c.password = text;
    c.salt = "k3j9xq";
    c.key_pair = {counting(64, 190), counting(32, 0)};
    c.key_confirmed = true;
    c.keys_confirmed = {{key, true}, {"rs-ny.example:21116", false}};
    return c;
}

cfg::Config2 filled_config2(std::string text, std::string key) {
    cfg::Config2 c;
    c.rendezvous_server = "rs-ny.example:21116";
    c.nat_type = 2;
    c.serial = -7;
    c.unlock_pin = text;
    c.trusted_devices = "00W3siaHdpZCI6IkFBQUEifV0=";
    c.socks = cfg::Socks5Server{"socks5://10.0.0.1:1080", text, text + "!"};
    c.options = {{key, text}, {"allow-auto-update", "Y"}, {"voice-call-input", ""}};
    return c;
}

class SyncConfigReplyTest : public test::HandlerTest {
  protected:
    std::string query() { return handle(Data(msg::SyncConfig{})); }
};

TEST_F(SyncConfigReplyTest, IsTheTextOfTheCopiedRecords) {
    const std::string escapes = "q\"b\\s/ \b\f\n\r\t \x01\x1f\x7f end";
    const std::string non_ascii = "Grüße, 日本語, \xf0\x9f\x98\x80";
    struct Case {
        const char* name;
        cfg::Config config;
        cfg::Config2 config2;
    };
    const std::vector<Case> cases{
        {"empty", cfg::Config{}, cfg::Config2{}},
        {"filled", filled_config("plain", "rs-sg.example:21116"),
         filled_config2("plain", "api-server")},
        {"escapes", filled_config(escapes, escapes), filled_config2(escapes, escapes)},
        {"non-ASCII", filled_config(non_ascii, non_ascii), filled_config2(non_ascii, non_ascii)},
        {"no proxy, empty maps",
         [] {
             cfg::Config c = filled_config("x", "k");
             c.keys_confirmed.clear();
             return c;
         }(),
         [] {
             cfg::Config2 c = filled_config2("x", "k");
             c.socks.reset();
             c.options.clear();
             return c;
         }()},
    };
    // The query on a store never filled by hand first: the generated device ID.
    EXPECT_EQ(query(), copied_reply());
    for (const auto& c : cases) {
        cfg::Config::put(c.config);
        cfg::Config2::put(c.config2);
        const std::string expected = copied_reply();
        std::string direct = "before ";
        write_stored_sync_config(direct);
        EXPECT_EQ(direct, "before " + expected) << c.name;
        EXPECT_EQ(query(), expected) << c.name;
        // and the text carries the records as stored
        auto back = read_data(expected);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(*back->sync_config(), (SyncConfigPair{c.config, c.config2})) << c.name;
    }
}

TEST_F(SyncConfigReplyTest, ReadsEachRecordWholeWhileItChanges) {
    const cfg::Config2 a = filled_config2("short", "a");
    cfg::Config2 b = filled_config2(std::string(300, 'b'), "b");
    for (int i = 0; i < 40; ++i) b.options["option-" + std::to_string(i)] = std::to_string(i);
    cfg::Config2::put(a);
    const std::string text_a = copied_reply();
    cfg::Config2::put(b);
    const std::string text_b = copied_reply();

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) cfg::Config2::put(i % 2 ? a : b);
    });
    for (int q = 0; q < 200; ++q) {
        const std::string reply = query();
        EXPECT_TRUE(reply == text_a || reply == text_b) << reply;
    }
    stop = true;
    writer.join();
}

}  // namespace
}  // namespace lumavane::ipc
