// Where the API server is, which URLs are its own, and how its requests are shown in the log
// and carried through the rendezvous server.
#include <gtest/gtest.h>

#include "common/api_server.hpp"
#include "common/http_fallback.hpp"
#include "common/tcp_proxy.hpp"
#include "support/config_fixture.hpp"
#include "ui_interface/ui_interface.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/config/options.hpp"

namespace lumavane::common {
namespace {

using zel_common::config::BUILTIN_OPTIONS;
using zel_common::config::Config;
using zel_common::config::insert_option;

// `api_server_url` is given both servers as arguments, while `is_api_server_url` works from the
// stored options, which are read through a cache in `ui_interface`. That is why the cache is
// refreshed around each test and after each change.
class ApiServerTest : public zel_common::config::testing::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ui_interface::refresh_ui_options_cache();
    }
    void TearDown() override {
        ui_interface::refresh_ui_options_cache();
        ConfigTest::TearDown();
    }
    // Writes both options on each call, so leaving out `custom_server` also blanks the one from
    // the call before. The refresh comes last to pick up both.
    static void options(std::string api_server, std::string custom_server = "") {
        Config::put_option("api-server", api_server);
        Config::put_option("custom-rendezvous-server", custom_server);
        ui_interface::refresh_ui_options_cache();
    }
};

TEST_F(ApiServerTest, TheAddressComesFromTheOptionTheCustomServerOrTheBuild) {
    struct Case {
        const char* api;
        const char* custom;
        const char* allow_https_21114;
        // When the API option is empty, the address comes from the custom server, over http and
        // with its port less two: 21116 gives 21114 and 30000 gives 29998. Without a port it is
        // 21114. IPv6 brackets are kept, and with both inputs empty the built-in address is used.
        std::string address;
    } cases[] = {
        {"http://a.test/", "", "", "http://a.test"},
        {"http://a.test//", "", "", "http://a.test/"},
        {"https://a.test:21114", "", "", "https://a.test"},
        {"https://a.test:21114/x:21114", "", "", "https://a.test/x"},
        {"https://a.test:21114", "", "Y", "https://a.test:21114"},
        {"https://a.test:21114", "", "y", "https://a.test"},
        {"http://a.test:21114", "", "", "http://a.test:21114"},
        {"http://a.test", "rs.test", "", "http://a.test"},
        {"", "rs.test", "", "http://rs.test:21114"},
        {"", "rs.test:21116", "", "http://rs.test:21114"},
        {"", "rs.test:30000", "", "http://rs.test:29998"},
        {"", "[fd00::1]:21116", "", "http://[fd00::1]:21114"},
        {"", "", "", std::string(zel_common::build_settings::kBuiltinApiServer)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.api) + " | " + c.custom);
        // Without this, the `Y` inserted for one row would still hold for the rows after it.
        zel_common::config::reset_config_stores_for_test();
        // Tests the first character, so an empty string leaves the option unset instead of storing
        // an empty value.
        if (*c.allow_https_21114)
            insert_option(BUILTIN_OPTIONS, "allow-https-21114", c.allow_https_21114);
        EXPECT_EQ(api_server_url(c.api, c.custom), c.address);
    }
    // `N` turns the API server off: the result is empty even though both servers are given.
    insert_option(BUILTIN_OPTIONS, "register-device", "N");
    EXPECT_EQ(api_server_url("http://a.test", "rs.test"), "");
}

TEST_F(ApiServerTest, OnlyTheConfiguredApiServersHostIsTheApiServer) {
    options("http://Api.Test:21114");
    // The host has to match as a whole and without regard to case: `api.test.other` begins with
    // the configured name and is still refused. Credentials before the host are ignored, and text
    // that is no URL gives false.
    struct Case {
        const char* url;
        bool is_api;
    } cases[] = {
        {"http://api.test:21114/api/switch-grant", true},
        {"https://API.test/api/heartbeat", true},  // scheme, port and path play no part
        {"http://user:pw@api.test:9/x?y#z", true},
        {"http://other.test/api", false},
        {"http://api.test.other/api", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_api_server_url(c.url), c.is_api) << c.url;

    options("", "127.0.0.1:40000");
    // An address derived from the custom server counts as well: 40000 less two is the 39998 used
    // here.
    EXPECT_TRUE(is_api_server_url("http://127.0.0.1:39998/api/x"));
    // The product's public servers are never carried through a rendezvous server.
    options("https://api.lumavane.com");
    EXPECT_FALSE(is_api_server_url("https://api.lumavane.com/api/x"));
    options("");
    // With both options empty the built-in address is in force, yet its own URL is refused.
    EXPECT_FALSE(is_api_server_url(std::string(zel_common::build_settings::kBuiltinApiServer)));
    options("http://api.test");
    // The host still matches the option set just above, so `register-device` alone changes the
    // answer.
    insert_option(BUILTIN_OPTIONS, "register-device", "N");
    EXPECT_FALSE(is_api_server_url("http://api.test/api/x"));
}

TEST_F(ApiServerTest, LogLinesShowNoCredentialsQueryOrFragment) {
    // What is shown is the normalised URL: the host in lower case, the default port 80 dropped but
    // 8443 kept, an absent path shown as `/`, and `a/../b` reduced to `b`. Input that does not
    // parse, has no host or has a port above 65535 gives a fixed text, so none of it reaches the
    // log.
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://user:pw@Example.COM:8443/a/b?token=1#frag", "https://example.com:8443/a/b"},
        {"http://example.com:80/x", "http://example.com/x"},
        {"http://example.com", "http://example.com/"},
        {"http://[::1]:21114/api", "http://[::1]:21114/api"},
        {"http://10.0.0.1/a/../b", "http://10.0.0.1/b"},
        {"nope", "<invalid-url>"},
        {"mailto:someone@example.com", "<invalid-url>"},
        {"http://example.com:99999/", "<invalid-url>"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_for_log(c.url), c.shown) << c.url;
}

TEST(TunnelledHeadersTest, TheDefaultContentTypeAndTheExtraHeader) {
    using H = std::vector<std::pair<std::string, std::string>>;
    // `extra` is one header line, split at the first colon followed by a space, so `X-A: b: c`
    // gives the name `X-A` and the value `b: c`. Without that separator nothing is added, which is
    // why `X-B:no-space` leaves only the default.
    struct Case {
        const char* extra;
        // Order counts: the default content type comes first. It is left out when `extra` names
        // that header in whatever case, and the caller's spelling is kept.
        H headers;
    } cases[] = {
        {"", {{"Content-Type", "application/json"}}},
        {"Authorization: Bearer x",
         {{"Content-Type", "application/json"}, {"Authorization", "Bearer x"}}},
        {"content-TYPE: text/plain", {{"content-TYPE", "text/plain"}}},
        {"X-A: b: c", {{"Content-Type", "application/json"}, {"X-A", "b: c"}}},
        {"NoSeparator", {{"Content-Type", "application/json"}}},
        {"X-B:no-space", {{"Content-Type", "application/json"}}},
    };
    for (const auto& c : cases) {
        H got;
        for (const auto& h : build_tunnelled_headers(c.extra)) got.emplace_back(h.name, h.value);
        EXPECT_EQ(got, c.headers) << c.extra;
    }
}

TEST(HttpResultSummaryTest, OkWithTheStatusOrErrWithTheEscapedMessage) {
    // Only the status is shown; the body stays out of the summary.
    EXPECT_EQ(http_result_summary(DirectResponse{200, "body"}), "Ok(200)");
    EXPECT_EQ(http_result_summary(zel_common::make_error("a \"q\" \\ \n\x1b")),
              R"(Err("a \"q\" \\ \n\u{1b}"))");
}

}  // namespace
}  // namespace lumavane::common
