/*
 * Checks which proxy setting wins when several places hold one, and when storing a setting writes
 * the options file. The tests fill the override and default tables with insert_option, hand a
 * setting to Config::put_socks, then read the effective value through Config::socks or the stored
 * one through Config2::get().socks. Deleting the options file before a call makes its later
 * existence the proof of a write.
 */
#include "zel_common/config/proxy_setting.hpp"
#include "support/config_fixture.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/options.hpp"

namespace zel_common::config::testing {
namespace {

class ProxySettingTest : public ConfigTest {
  protected:
    // Goes right before the step under test; otherwise written() would still see the file of an
    // earlier store.
    void forget_file() { std::filesystem::remove(options_file()); }
    bool written() { return exists(options_file()); }
    static Socks5Server server(std::string proxy, std::string user = "", std::string pass = "") {
        return Socks5Server{std::move(proxy), std::move(user), std::move(pass)};
    }
};

// A proxy-url key in the override table forces the proxy even when its text is empty. The override
// password comes along with it, and the default URL is not consulted.
TEST_F(ProxySettingTest, ForcedEmptyUrlWinsAndRefusesEveryChange) {
    insert_option(OVERRIDE_OPTIONS, "proxy-url", "");
    insert_option(OVERRIDE_OPTIONS, "proxy-password", "p");
    insert_option(DEFAULT_OPTIONS, "proxy-url", "socks5://127.0.0.1:1080");
    EXPECT_EQ(Config::socks(), server("", "", "p"));
    forget_file();
    Config::put_socks(server("http://127.0.0.1:3128", "u", "p"));
    EXPECT_FALSE(written());
    EXPECT_FALSE(Config2::get().socks);
}

// The URL decides whether a proxy is forced. Without one, the forced u and p are dropped and not
// merged into the default, whose user name and password stay empty.
TEST_F(ProxySettingTest, ForcedCredentialsWithoutUrlAreNoForcedProxy) {
    insert_option(OVERRIDE_OPTIONS, "proxy-username", "u");
    insert_option(OVERRIDE_OPTIONS, "proxy-password", "p");
    EXPECT_EQ(Config::socks(), std::nullopt);
    insert_option(DEFAULT_OPTIONS, "proxy-url", "socks5://127.0.0.1:1080");
    EXPECT_EQ(Config::socks(), server("socks5://127.0.0.1:1080"));
    Config::put_socks(server("http://127.0.0.1:3128"));
    EXPECT_EQ(Config::socks(), server("http://127.0.0.1:3128"));  // stored beats default
}

TEST_F(ProxySettingTest, DefaultsDecideWhetherAnEqualSettingIsStored) {
    insert_option(DEFAULT_OPTIONS, "proxy-url", "socks5://127.0.0.1:1080");
    forget_file();
    // The missing default user name and password make the equality tests false.
    Config::put_socks(server("socks5://127.0.0.1:1080"));
    EXPECT_TRUE(written());
    EXPECT_EQ(Config2::get().socks, server("socks5://127.0.0.1:1080"));
}

TEST_F(ProxySettingTest, AllThreeDefaultKeysEqualStoresNothing) {
    insert_option(DEFAULT_OPTIONS, "proxy-url", "socks5://127.0.0.1:1080");
    insert_option(DEFAULT_OPTIONS, "proxy-username", "u");
    insert_option(DEFAULT_OPTIONS, "proxy-password", "p");
    forget_file();
    Config::put_socks(server("socks5://127.0.0.1:1080", "u", "p"));
    EXPECT_FALSE(written());
    // One differing part is enough to store the whole setting, URL and user name included.
    Config::put_socks(server("socks5://127.0.0.1:1080", "u", "other"));
    EXPECT_TRUE(written());
    EXPECT_EQ(Config2::get().socks, server("socks5://127.0.0.1:1080", "u", "other"));
}

TEST_F(ProxySettingTest, RemovingAndRestoringTheStoredSetting) {
    Config::put_socks(server("http://127.0.0.1:3128", "user", "secret"));
    forget_file();
    Config::put_socks(server("http://127.0.0.1:3128", "user", "secret"));
    EXPECT_FALSE(written()) << "the same setting again writes nothing";
    Config::put_socks(std::nullopt);
    EXPECT_TRUE(written());
    // Removal takes the key out of the file instead of leaving an empty value behind.
    EXPECT_EQ(read_file(options_file()).find("socks"), std::string::npos);
    EXPECT_EQ(Config::socks(), std::nullopt);
    forget_file();
    Config::put_socks(std::nullopt);
    EXPECT_FALSE(written());
}

TEST_F(ProxySettingTest, SocksFromOptionsTable) {
    EXPECT_EQ(socks_from_options({}), std::nullopt);
    EXPECT_EQ(socks_from_options({{"proxy-username", "u"}}), std::nullopt);
    // Once a URL is there, a missing password reads as empty text. The URL is not checked for
    // form, as "x" passes.
    EXPECT_EQ(socks_from_options({{"proxy-url", "x"}, {"proxy-username", "u"}}),
              server("x", "u", ""));
    insert_option(DEFAULT_OPTIONS, "k", "v");
    EXPECT_TRUE(is_default_option_value("k", "v"));
    EXPECT_FALSE(is_default_option_value("k", "V"));
    // A missing key does not equal an empty value.
    EXPECT_FALSE(is_default_option_value("missing", ""));
}

}  // namespace
}  // namespace zel_common::config::testing
