/*
 * Checks two judgments of the updater: which URLs an image may be fetched from, and which names
 * count as plain file names. The URL tests depend on process-wide update hosts, so they run in a
 * fixture that names a made-up code host and resets the setting afterwards. The tests walk tables
 * and print the entry that fails, then carry on with the rest.
 */
#include <gtest/gtest.h>

#include "updater/allowlist.hpp"
#include "zel_common/build_settings.hpp"

using lumavane::updater::allowlisted_download_url;
using lumavane::updater::is_plain_file_name;

namespace {

struct Case {
    const char* url;
    bool accepted;
};

// Ends in a slash so that cases can append a file name or dot segments directly.
const std::string kBase = "https://code.example.test/lumavane/lumavane/releases/download/1.5.1/";

// allowlisted_download_url takes its host from the build settings and not from an argument, so
// SetUp must name the same host that kBase and the tables spell out, or the rows marked as
// accepted would fail.
class AllowListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zel_common::build_settings::UpdateHosts hosts;
        hosts.code_hosting_host = "code.example.test";
        zel_common::build_settings::set_update_hosts(hosts);
    }
    void TearDown() override { zel_common::build_settings::set_update_hosts({}); }
};

}  // namespace

TEST_F(AllowListTest, AcceptsOnlyTheReleaseDownloadShape) {
    // Rows are judged after dot segments are resolved: 1.5.1/extra/../f.dmg becomes 1.5.1/f.dmg
    // and passes, while releases/../download loses its releases segment and fails, and 1.5.1/.
    // leaves no file name. Other escapes stay as written, so %6Cumavane does not count as lumavane
    // and a%2Fb.dmg remains one segment. Even a bare ? or #, or the default port 443 spelled out,
    // is refused.
    const Case cases[] = {
        {"https://code.example.test/lumavane/lumavane/releases/download/1.5.1/"
         "lumavane-1.5.1-x86_64.dmg",
         true},
        {"https://code.example.test/lumavane/lumavane/releases/download/1.5.1/"
         "lumavane-1.5.1-x86_64.dmg/",
         false},
        {"https://code.example.test/lumavane/lumavane/releases/download/1.5.1/"
         "lumavane-1.5.1-x86_64.dmg?",
         false},
        {"https://code.example.test/lumavane/lumavane/releases/download/1.5.1/"
         "lumavane-1.5.1-x86_64.dmg?a=b",
         false},
        {"https://code.example.test/lumavane/lumavane/releases/download/1.5.1/"
         "lumavane-1.5.1-x86_64.dmg#",
         false},
        {"https://code.example.test/lumavane/lumavane/releases/download/1.5.1/"
         "lumavane-1.5.1-x86_64.dmg#x",
         false},
        {"https://code.example.test/lumavane/lumavane/releases/tag/1.5.1", false},
        {"https://code.example.test/lumavane/lumavane/releases/download//lumavane-1.5.1-x86_64.dmg",
         false},
        {"https://code.example.test/lumavane/lumavane/releases/download/1.5.1/a:b.dmg", false},
        {"https://code.example.test/lumavane/lumavane/releases/download/1.5.1/extra/../f.dmg",
         true},
        {"https://code.example.test/lumavane/lumavane/releases/download/1.5.1/extra/%2e%2E/f.dmg",
         true},
        {"https://code.example.test/lumavane/lumavane/releases/../download/1.5.1/f.dmg", false},
        {"https://code.example.test/lumavane/lumavane/releases/download/1.5.1/..", false},
        {"https://code.example.test/lumavane/lumavane/releases/download/1.5.1/.", false},
        {"https://code.example.test/Lumavane/lumavane/releases/download/1.5.1/f.dmg", false},
        {"https://code.example.test/lumavane/Lumavane/releases/download/1.5.1/f.dmg", false},
        {"https://code.example.test/%6Cumavane/lumavane/releases/download/1.5.1/f.dmg", false},
        {"https://code.example.test/lumavane/lumavane/releases/download/1.5.1/a%2Fb.dmg", true},
        {"HTTPS://code.example.test/lumavane/lumavane/releases/download/1.5.1/f.dmg", false},
        {"http://code.example.test/lumavane/lumavane/releases/download/1.5.1/f.dmg", false},
        {"https://user@code.example.test/lumavane/lumavane/releases/download/1.5.1/f.dmg", false},
        {"https://user:pw@code.example.test/lumavane/lumavane/releases/download/1.5.1/f.dmg",
         false},
        {"https://code.example.test:443/lumavane/lumavane/releases/download/1.5.1/f.dmg", false},
        {"https://code.example.test:8443/lumavane/lumavane/releases/download/1.5.1/f.dmg", false},
        {"https://code.example.test.evil.test/lumavane/lumavane/releases/download/1.5.1/f.dmg",
         false},
        {"https://code.example.testx/lumavane/lumavane/releases/download/1.5.1/f.dmg", false},
        {"https://other.test/lumavane/lumavane/releases/download/1.5.1/f.dmg", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(allowlisted_download_url(c.url).has_value(), c.accepted) << c.url;
}

// What the allow-list accepts it gives back as judged, so that the request goes out for the
// resolved path and never for the raw one.
TEST_F(AllowListTest, AcceptedUrlsComeBackResolved) {
    // In the last two rows the pair of parent segments cancels evil and x, leaving a path that
    // starts at /lumavane, so they pass although the raw path begins elsewhere.
    const std::pair<std::string, std::string> cases[] = {
        {kBase + "lumavane-1.5.1-x86_64.dmg", kBase + "lumavane-1.5.1-x86_64.dmg"},
        {kBase + "extra/../f.dmg", kBase + "f.dmg"},
        {kBase + "extra/%2e%2E/f.dmg", kBase + "f.dmg"},
        {kBase + "./f.dmg", kBase + "f.dmg"},
        {kBase + "a%2Fb.dmg", kBase + "a%2Fb.dmg"},
        {"https://code.example.test/evil/x/%2e%2e/%2e%2e/lumavane/lumavane/releases/download/1.5.1/"
         "f.dmg",
         kBase + "f.dmg"},
        {"https://code.example.test/evil/x/../../lumavane/lumavane/releases/download/1.5.1/f.dmg",
         kBase + "f.dmg"},
    };
    // A refused URL gives an empty result, which never equals a string, so a row that is not
    // accepted fails here too.
    for (const auto& [url, judged] : cases) EXPECT_EQ(allowlisted_download_url(url), judged) << url;
}

TEST(PlainFileName, RejectsSeparatorsAndDotNames) {
    // Three dots pass because just the one-dot and two-dot names are special. Nothing is
    // percent-decoded, so a%2Fb holds no separator. The colon is refused here as it is in the URL
    // ending in a:b.dmg above.
    const std::pair<const char*, bool> cases[] = {{"lumavane-1.5.1-x86_64.dmg", true},
                                                  {"a%2Fb", true},
                                                  {"...", true},
                                                  {"", false},
                                                  {".", false},
                                                  {"..", false},
                                                  {"a/b", false},
                                                  {"a\\b", false},
                                                  {"c:d", false}};
    for (const auto& [name, ok] : cases) EXPECT_EQ(is_plain_file_name(name), ok) << name;
}
