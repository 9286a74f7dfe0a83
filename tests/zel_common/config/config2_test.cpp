/*
 * Checks how the options record moves between its in-memory copy and its TOML file. Config2::put
 * compares the new record with the one in memory, returns false and writes nothing if they are
 * equal, and otherwise stores it with unlock_pin and the socks password sealed. Config2::get gives
 * the plain in-memory values, while Config2::load rereads the file and returns secrets as stored
 * there, so tests decrypt them before comparing. The setters on Config change this same record.
 */
#include "zel_common/config/config2.hpp"
#include "support/config_fixture.hpp"
#include "zel_common/config/config_file.hpp"
#include "zel_common/password_security.hpp"

namespace zel_common::config::testing {
namespace {

namespace ps = password_security;
using Config2Test = ConfigTest;

TEST_F(Config2Test, NoFileGivesDefaultsAndIsFirstWrittenAtTheFirstChange) {
    EXPECT_EQ(Config2::get(), Config2{});
    EXPECT_FALSE(exists(options_file()));
    // A default record equals the one already in memory, so put returns false and leaves the
    // directory without a file.
    EXPECT_FALSE(Config2::put(Config2{}));
    EXPECT_FALSE(exists(options_file()));
    Config::put_nat_type(1);
    EXPECT_EQ(Config2::load().nat_type, 1);
}

TEST_F(Config2Test, FileFormKeepsOrderSealsSecretsAndAlwaysHasOptions) {
    Config2 r;
    r.rendezvous_server = "rs:21116";
    r.unlock_pin = "1234";
    r.options = {{"a-b", "Y"}, {"with space", "q\"uote"}};
    r.socks = Socks5Server{"proxy:1080", "u", "pw"};
    ASSERT_TRUE(Config2::put(r));
    std::string text = read_file(options_file());
    auto at = [&](std::string_view k) { return text.find(k); };
    EXPECT_LT(at("rendezvous_server ="), at("nat_type ="));
    EXPECT_LT(at("nat_type ="), at("serial ="));
    EXPECT_LT(at("serial ="), at("unlock_pin ="));
    EXPECT_LT(at("unlock_pin ="), at("trusted_devices ="));
    EXPECT_LT(at("trusted_devices ="), at("[socks]"));
    EXPECT_LT(at("[socks]"), at("[options]"));
    EXPECT_EQ(at("1234"), std::string::npos);
    // Searched with its quotes, because the two letters alone could turn up by chance inside the
    // encoded sealed text.
    EXPECT_EQ(at("\"pw\""), std::string::npos);
    EXPECT_EQ(mode_of(options_file()), 0600u);
    Config2 back = Config2::load();
    EXPECT_EQ(ps::decrypt_stored_text(back.unlock_pin).text, "1234");
    EXPECT_EQ(ps::decrypt_stored_text(back.socks->password).text, "pw");
    EXPECT_EQ(back.options, r.options);
    EXPECT_EQ(Config2::get(), r);  // plain in memory

    // An absent socks value leaves out its table, but an empty option map still writes the
    // [options] header.
    r.socks.reset();
    r.options.clear();
    ASSERT_TRUE(Config2::put(r));
    text = read_file(options_file());
    EXPECT_EQ(text.find("[socks]"), std::string::npos);
    EXPECT_NE(text.find("[options]"), std::string::npos);
    // A present but empty Socks5Server is not the same as none: its table is written and reads
    // back as an engaged optional.
    r.socks = Socks5Server{};
    ASSERT_TRUE(Config2::put(r));
    EXPECT_EQ(Config2::load().socks, Socks5Server{});
}

TEST_F(Config2Test, UnchangedSecretsKeepTheirStoredTextAndOverLongOnesAreDropped) {
    Config2 r;
    r.unlock_pin = "1234";
    r.socks = Socks5Server{"p", "u", "pw"};
    Config2::put(r);
    Config2 first = Config2::load();
    // Changing serial makes the records differ, so put really writes again. Sealing afresh would
    // give other text, so equal text below means the stored form was reused.
    r.serial = 9;
    Config2::put(r);
    Config2 second = Config2::load();
    EXPECT_EQ(second.unlock_pin, first.unlock_pin);
    EXPECT_EQ(second.socks->password, first.socks->password);
    // At 129 characters the PIN is over the limit and is stored as empty, not cut short.
    r.unlock_pin = std::string(129, '9');
    r.socks->password = "";
    Config2::put(r);
    EXPECT_EQ(Config2::load().unlock_pin, "");
    EXPECT_EQ(Config2::load().socks->password, "");
}

TEST_F(Config2Test, PlainPinInTheFileIsSealedAtFirstUse) {
    write_file(options_file(),
               "unlock_pin = \"4321\"\n[socks]\nproxy = \"p\"\npassword = \"pw\"\n");
    EXPECT_EQ(Config2::get().unlock_pin, "4321");
    EXPECT_EQ(Config2::get().socks->password, "pw");
    // The load shows what get left on disk: the first use has already rewritten both plain secrets
    // in sealed form.
    Config2 file = Config2::load();
    EXPECT_TRUE(ps::decrypt_stored_text(file.unlock_pin).decrypted);
    EXPECT_TRUE(ps::decrypt_stored_text(file.socks->password).decrypted);
}

TEST_F(Config2Test, LenientReadingRules) {
    struct Case {
        const char* name;
        std::string toml;
        std::function<void(const Config2&)> check;
    } cases[] = {
        {"string nat_type", "nat_type = \"1\"\nserial = 5\n",
         [](const Config2& c) {
             EXPECT_EQ(c.nat_type, 0);
             EXPECT_EQ(c.serial, 5);
         }},
        {"float serial", "serial = 1.5\nnat_type = 2\n",
         [](const Config2& c) {
             // A float is not rounded or cut to 1; the field falls back to 0 and its neighbour is
             // still read.
             EXPECT_EQ(c.serial, 0);
             EXPECT_EQ(c.nat_type, 2);
         }},
        {"serial out of range", "serial = 3000000000\n",
         [](const Config2& c) { EXPECT_EQ(c.serial, 0); }},
        {"integer server", "rendezvous_server = 5\nserial = 5\n",
         [](const Config2& c) {
             EXPECT_EQ(c.rendezvous_server, "");
             EXPECT_EQ(c.serial, 5);
         }},
        {"options with an integer", "serial = 5\n[options]\na = \"x\"\nb = 1\n",
         [](const Config2& c) {
             // One non-string value empties the whole map, so the valid entry a is lost too, while
             // serial outside the table survives.
             EXPECT_TRUE(c.options.empty());
             EXPECT_EQ(c.serial, 5);
         }},
        {"inline options", "options = { a = \"x\" }\n",
         [](const Config2& c) {
             EXPECT_EQ(c.options, (OptionMap{{"a", "x"}}));
         }},
        {"socks string", "serial = 5\nsocks = \"p\"\n",
         [](const Config2& c) { EXPECT_EQ(c, Config2{}); }},
        {"socks long array", "socks = [\"a\", \"b\", \"c\", \"d\"]\n",
         [](const Config2& c) { EXPECT_EQ(c, Config2{}); }},
        {"socks array", "socks = [\"a\", 1]\n",
         [](const Config2& c) {
             // An array fills the fields by position: "a" is the proxy, the integer 1 is no valid
             // username and becomes empty, and the missing password is empty.
             EXPECT_EQ(c.socks, (Socks5Server{"a", "", ""}));
         }},
        {"socks bad field", "[socks]\nproxy = 1\nusername = \"u\"\nextra = 2\n",
         [](const Config2& c) {
             EXPECT_EQ(c.socks, (Socks5Server{"", "u", ""}));
         }},
        {"duplicate key", "serial = 1\nserial = 2\n",
         [](const Config2& c) { EXPECT_EQ(c, Config2{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(options_file(), c.toml);
        log_.clear();
        c.check(Config2::load());
        // These three inputs make the whole file unusable, so even a valid serial = 5 is lost and
        // one error is logged. The other cases fall back field by field and log nothing.
        bool unreadable = c.name == std::string_view("socks string") ||
                          c.name == std::string_view("socks long array") ||
                          c.name == std::string_view("duplicate key");
        std::vector<std::string> expected;
        if (unreadable)
            expected.push_back("Failed to load config '" + options_file() + "': Bad TOML data");
        EXPECT_EQ(logged(log::Level::Error), expected);
    }
}

TEST_F(Config2Test, SerialNeverReadsBelowThree) {
    // The floor of 3 applies when reading: 0, 2 and -5 all read as 3, while 4 passes unchanged.
    for (auto [stored, read] : {std::pair{0, 3}, {2, 3}, {-5, 3}, {4, 4}}) {
        Config::put_serial(stored);
        EXPECT_EQ(Config::serial(), read);
    }
}

TEST_F(Config2Test, EqualRecordWritesNothingAndOptionOrderDoesNotMatter) {
    Config2 r;
    r.options = {{"a", "1"}, {"b", "2"}};
    ASSERT_TRUE(Config2::put(r));
    // With the file gone, its absence at the end proves that none of the later calls wrote.
    std::filesystem::remove(options_file());
    OptionMap reordered;
    reordered.emplace("b", "2");
    reordered.emplace("a", "1");
    r.options = reordered;
    EXPECT_FALSE(Config2::put(r));
    Config::put_nat_type(0);
    Config::put_serial(0);
    EXPECT_FALSE(exists(options_file()));
}

}  // namespace
}  // namespace zel_common::config::testing
