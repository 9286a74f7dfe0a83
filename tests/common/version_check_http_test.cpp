/*
 * Runs the blocking version check against local HTTPS hosts and pins what it sends, which replies
 * it accepts and what it leaves as the pending update URL. The fixture owns the hosts and plants
 * "unchanged" before the test body, so a check that stored a result can be told from one that left
 * the state alone. A test then installs a reply or another host, runs the check, and reads its
 * result, the pending URL and, where it matters, the requests received or the cached TLS kind.
 */
#include <gtest/gtest.h>

#include "common/version_check.hpp"
#include "flutter/ui_events.hpp"
#include "support/release_hosts.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/tls/tls_cache.hpp"

using lumavane::test::CannedResponse;
using lumavane::test::ReceivedRequest;
using namespace lumavane::common;

namespace {

class VersionCheckHttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from SetUp at once, so neither the planted URL nor the test body runs
        // without the hosts.
        if (!hosts_.ok()) GTEST_SKIP() << "127.0.0.1:443 is taken";
        set_pending_update_url("unchanged");
    }
    lumavane_test::ReleaseHosts hosts_;
};

}  // namespace

TEST_F(VersionCheckHttpTest, PostsTheDeviceDescriptionAndKeepsANewerRelease) {
    const std::string release = lumavane_test::ReleaseHosts::release_url("1.5.1");
    hosts_.on_version([&](const ReceivedRequest&) {
        return CannedResponse{200, {}, "{\"url\":\"" + release + "\"}"};
    });
    int events = 0;
    lumavane::flutter::register_ui_event_sink("main",
                                              [&](const std::string&) { return ++events > 0; });
    ASSERT_TRUE(run_version_check_blocking());
    lumavane::flutter::unregister_ui_event_sink("main");
    EXPECT_EQ(pending_update_url(), release);
    EXPECT_EQ(events, 1);

    auto received = hosts_.version_server().received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/version/latest");
    EXPECT_EQ(received[0].headers["content-type"], "application/json");
    const std::string& body = received[0].body;
    // The OS version and the device ID differ between machines, so the body is matched by the
    // fixed text around them.
    EXPECT_TRUE(body.starts_with("{\"os\":\"macos\",\"os_version\":\"")) << body;
    EXPECT_NE(body.find("\",\"arch\":\"x86_64\",\"device_id\":["), std::string::npos) << body;
    EXPECT_TRUE(body.ends_with("],\"typ\":\"lumavane-client\"}")) << body;
    EXPECT_EQ(zel_common::tls::cached_tls_kind(version_check_url()),
              zel_common::tls::TlsType::BuiltinTls);

    // the same description again, from the memo
    ASSERT_TRUE(run_version_check_blocking());
    // The server's list keeps growing, so index 1 is the second request; equal bodies show that
    // repeating the check does not alter the description.
    EXPECT_EQ(hosts_.version_server().received().at(1).body, body);
}

TEST_F(VersionCheckHttpTest, RepliesAreReadWhateverTheStatus) {
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string pending;
    };
    // This is the smallest step up: 1.5.0 ranks as 1005000 and 1.5.0-1 as 1005001.
    const std::string newer = lumavane_test::ReleaseHosts::release_url("1.5.0-1");
    // Any body that parses replaces the planted URL, even with status 500 or a release that is not
    // newer. A body that fails to parse makes the check fail and leaves the URL alone.
    const Case cases[] = {
        {500, "{\"url\":\"" + newer + "\"}", true, newer},
        {200, "{\"url\":\"" + lumavane_test::ReleaseHosts::release_url("1.5.0") + "\"}", true, ""},
        {200, "[]", true, ""},
        {200, "<html>", false, "unchanged"},
        {200, "{\"url\":\"a\",\"url\":\"b\"}", false, "unchanged"},
    };
    for (const auto& c : cases) {
        set_pending_update_url("unchanged");
        hosts_.on_version([&](const ReceivedRequest&) {
            return CannedResponse{c.status, {}, c.body};
        });
        EXPECT_EQ(run_version_check_blocking().ok(), c.ok) << c.body;
        EXPECT_EQ(pending_update_url(), c.pending) << c.body;
    }
}

TEST_F(VersionCheckHttpTest, RedirectToPlainHttpIsRefused) {
    // Status 307 keeps the method and body, so a client that followed it would repeat the POST in
    // plain text. The error text tells a refusal from a failed connection to port 9.
    hosts_.on_version([&](const ReceivedRequest&) {
        return CannedResponse{307, {{"Location", "http://127.0.0.1:9/version/latest"}}, ""};
    });
    auto checked = run_version_check_blocking();
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().message().find("redirect to a non-HTTPS URL refused"),
              std::string::npos)
        << checked.error().message();
    EXPECT_EQ(pending_update_url(), "unchanged");
}

TEST_F(VersionCheckHttpTest, UnreachableHostTriesPlatformTlsOnceWhenNothingIsCached) {
    auto hosts = zel_common::build_settings::update_hosts();
    hosts.version_host = "127.0.0.1:9";  // discard port: nothing listens
    zel_common::build_settings::set_update_hosts(hosts);
    EXPECT_FALSE(run_version_check_blocking());
    // A failed check must not leave a TLS kind behind, or a later check would start from a choice
    // that never worked.
    EXPECT_FALSE(zel_common::tls::cached_tls_kind(version_check_url()).has_value());
    EXPECT_EQ(pending_update_url(), "unchanged");
}
