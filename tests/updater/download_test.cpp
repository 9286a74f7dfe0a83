/*
 * Exercises fetch_update_dmg against loopback HTTPS hosts on port 443, from a canned reply through
 * to what is left on disk. The fixture starts the hosts and makes a private directory; a test sets
 * a handler with on_download, calls fetch, then checks the error text and whether the image or its
 * directory still exists. Handlers see a HEAD probe as well as the GET, so some tell them apart by
 * method. Update limits are process-wide and are reset after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/release_hosts.hpp"
#include "updater/download.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/tls/trust.hpp"

namespace fs = std::filesystem;
using lumavane::test::CannedResponse;
using lumavane::test::ReceivedRequest;
using namespace lumavane::updater;

namespace {

const std::string kUrl =
    "https://127.0.0.1/lumavane/lumavane/releases/download/1.5.1/lumavane-1.5.1-x86_64.dmg";

class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!hosts_.ok()) GTEST_SKIP() << "127.0.0.1:443 is taken";
        // mkdtemp writes the final name into this array, so it cannot be a string literal. The
        // image file itself is not created here, because the download must make it anew.
        char tmpl[] = "/tmp/.lumavanedownload-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir_ = tmpl;
        dmg_ = dir_ + "/lumavane-1.5.1-x86_64.dmg";
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when dir_ is still empty.
        if (!dir_.empty()) fs::remove_all(dir_);
        zel_common::build_settings::set_update_limits({});
    }
    // Refused downloads can delete dir_, and a finished one leaves a file that makes the next
    // fetch fail with "File exists", so a test that fetches in a loop starts each round here. Mode
    // 0700 matches what mkdtemp gives.
    void remake_dir() {
        fs::remove_all(dir_);
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    }
    zel_common::Status fetch(const std::string& url = kUrl) {
        return fetch_update_dmg(url, dir_, dmg_);
    }

    lumavane_test::ReleaseHosts hosts_;
    std::string dir_, dmg_;
};

std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST_F(DownloadTest, ImageIsStreamedToANewFile) {
    std::string image(100'000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, zero
    // included, so a dropped byte or any text handling would show.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    hosts_.on_download([&](const ReceivedRequest& r) {
        EXPECT_EQ(r.target, "/lumavane/lumavane/releases/download/1.5.1/lumavane-1.5.1-x86_64.dmg");
        return r.method == "GET" ? CannedResponse{200, {}, image} : CannedResponse{200, {}, ""};
    });
    ASSERT_TRUE(fetch());
    EXPECT_EQ(read_file(dmg_), image);
    // an existing file is never overwritten
    auto again = fetch();
    // The second attempt fails on the image the first one left, and its cleanup takes the whole
    // directory, the good image included.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "File exists");
    EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(DownloadTest, ErrorStatusRemovesTheDirectory) {
    hosts_.on_download([](const ReceivedRequest&) { return CannedResponse{404, {}, "missing"}; });
    auto got = fetch();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "[root-update] Failed to download: 404 Not Found");
    EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(DownloadTest, RedirectsStayOnHttpsAndInsideTheReleaseArea) {
    std::string location;
    // location is captured by reference, so each assignment below changes the next redirect. The
    // /other/place target falls through to the 200 answer, so following that redirect would yield
    // a download and fail the test.
    hosts_.on_download([&](const ReceivedRequest& r) {
        if (r.target.find("releases/download") != std::string::npos)
            return CannedResponse{302, {{"Location", location}}, ""};
        return CannedResponse{200, {}, "image"};
    });
    location =
        "http://127.0.0.1:" + std::to_string(hosts_.download_server().port()) + "/elsewhere.dmg";
    auto plain = fetch();
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().message().find("redirect to a non-HTTPS URL refused"),
              std::string::npos)
        << plain.error().message();
    EXPECT_FALSE(fs::exists(dmg_));

    location = "https://127.0.0.1/other/place/lumavane-1.5.1-x86_64.dmg";
    auto outside = fetch();
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "[root-update] URL failed allowlist check: " + location);
    EXPECT_FALSE(fs::exists(dir_));
}

// The image is asked for as it is; a coded answer is refused, and one past the size limit is
// stopped and removed, however its length is told.
TEST_F(DownloadTest, ImageIsAskedForUncodedAndStopsPastTheLimit) {
    constexpr std::size_t kLimit = 64 << 10;
    zel_common::build_settings::UpdateLimits limits;
    limits.max_download_bytes = kLimit;
    zel_common::build_settings::set_update_limits(limits);
    const std::string too_large =
        "[root-update] download exceeds the limit of " + std::to_string(kLimit) + " bytes";
    struct Case {
        const char* what;
        CannedResponse response;
        std::string error;  // empty: downloaded
    };
    // The limit is inclusive: 65536 bytes pass and 65537 do not. The 1 MiB reply is ended by
    // closing the connection and announces no length, so its excess shows only while reading. The
    // coded reply is refused for its coding, not its size.
    const Case cases[] = {
        {"zstd coded",
         {200, {{"Content-Encoding", "zstd"}}, lumavane_test::zstd_bomb(16 << 20)},
         "[root-update] download refused, it carries the content coding zstd"},
        {"announced too large", {200, {}, std::string(kLimit + 1, 'x')}, too_large},
        {"close-delimited too large", {200, {}, std::string(1 << 20, 'x'), true}, too_large},
        {"exactly the limit", {200, {}, std::string(kLimit, 'x')}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        remake_dir();
        hosts_.on_download([&](const ReceivedRequest& r) {
            // The probe gets an empty reply so that the case under test meets the GET alone.
            if (r.method != "GET") return CannedResponse{200, {}, ""};
            EXPECT_EQ(r.headers.at("accept-encoding"), "identity");
            return c.response;
        });
        auto got = fetch();
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(fs::file_size(dmg_), kLimit);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
        EXPECT_FALSE(fs::exists(dir_));
    }
}

// A server that trickles the image is cut off once the download falls below its floor rate,
// long before the image would be complete.
TEST_F(DownloadTest, TricklingImageIsCutAtTheFloorRate) {
    using namespace std::chrono_literals;
    zel_common::build_settings::UpdateLimits limits;
    // The server sends 1024 bytes per 50 ms, which is 20480 bytes a second against a floor of
    // 65536. The 2 s bound below lies under the 3.2 s the whole image needs, so meeting it shows
    // an early cut.
    limits.min_download_bytes_per_second = 64 << 10;
    limits.download_grace = 300ms;
    zel_common::build_settings::set_update_limits(limits);
    CannedResponse slow{200, {}, std::string(64 << 10, 'x')};  // 3.2 s at 20 KiB/s
    slow.trickle_bytes = 1024;
    slow.trickle_pause = 50ms;
    hosts_.on_download([&](const ReceivedRequest& r) {
        return r.method == "GET" ? slow : CannedResponse{200, {}, ""};
    });
    auto started = std::chrono::steady_clock::now();
    auto got = fetch();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "[root-update] download slower than 65536 bytes per second");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(fs::exists(dir_));
}

// The client's TLS probe (a HEAD) obeys the download's rule as well: root sends no plain request
// to a host a redirect names.
TEST_F(DownloadTest, ProbeRefusesARedirectToPlainHttp) {
    // Its handler does nothing; what matters is that accepted() stays 0, which shows that the
    // redirect was not followed.
    lumavane::test::LoopbackServer plain([](lumavane::test::Conn&) {});
    const std::string location =
        "http://127.0.0.1:" + std::to_string(plain.port()) + "/elsewhere.dmg";
    hosts_.on_download([&](const ReceivedRequest&) {
        return CannedResponse{302, {{"Location", location}}, ""};
    });
    auto got = fetch();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("redirect to a non-HTTPS URL refused"), std::string::npos)
        << got.error().message();
    auto received = hosts_.download_server().received();
    // The probe's refusal does not end the attempt at once: a second request still reaches the
    // host and is redirected too.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].method, "HEAD");
    EXPECT_EQ(plain.accepted(), 0);
    EXPECT_FALSE(fs::exists(dmg_));
}

TEST_F(DownloadTest, StrictClientWantsHttpsAndTrustedCertificates) {
    auto plain = fetch("http://127.0.0.1/lumavane/lumavane/releases/download/1.5.1/x.dmg");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(),
              "Strict HTTP client requires HTTPS: "
              "http://127.0.0.1/lumavane/lumavane/releases/download/1.5.1/x.dmg");
    EXPECT_FALSE(get_strict_https_client("not a url"));

    // The host would answer 200, so the failure below comes from the connection and not from a
    // reply.
    hosts_.on_download([](const ReceivedRequest&) { return CannedResponse{200, {}, "image"}; });
    zel_common::tls::set_extra_trust_anchors(zel_common::tls::TlsType::BuiltinTls, "");
    zel_common::tls::set_extra_trust_anchors(zel_common::tls::TlsType::PlatformTls, "");
    auto untrusted = fetch();
    ASSERT_FALSE(untrusted);
    EXPECT_FALSE(fs::exists(dmg_));
    EXPECT_TRUE(fs::exists(dir_));  // a request that was never answered leaves the directory
}
