// Update cycles against hostile release hosts on loopback: the real version check and download
// with the installer stubbed out, under a temporary system root.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/version_check.hpp"
#include "os/system_paths.hpp"
#include "support/release_hosts.hpp"
#include "updater/scheduler.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log_capture.hpp"

namespace fs = std::filesystem;
using lumavane::test::CannedResponse;
using lumavane::test::ReceivedRequest;
using namespace lumavane::updater;

namespace {

const std::string kImagePath =
    "/lumavane/lumavane/releases/download/1.5.1/lumavane-1.5.1-x86_64.dmg";

class HostileHostsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!hosts_.ok()) GTEST_SKIP() << "127.0.0.1:443 is taken";
        char tmpl[] = "/tmp/lumavane-hostile-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        root_ = tmpl;
        fs::create_directories(root_ / "var/run");
        os::set_system_root(root_.string());
        zel_common::config::OVERRIDE_OPTIONS.reset_for_test();
        zel_common::config::insert_option(zel_common::config::OVERRIDE_OPTIONS, "allow-auto-update",
                                          "Y");
        zel_common::config::set_app_name("Lumavane");
        lumavane::common::set_pending_update_url("");
        env_ = default_scheduler_env();
        env_.sleep = [](std::chrono::nanoseconds) {};
        env_.no_active_sessions = [] { return true; };
        env_.install = [this](const std::string& dmg, const std::string& version) {
            installed_.push_back(version + " " + fs::path(dmg).filename().string());
            return zel_common::Status{};
        };
    }
    void TearDown() override {
        zel_common::build_settings::set_update_limits({});
        os::set_system_root("");
        zel_common::config::OVERRIDE_OPTIONS.reset_for_test();
        fs::remove_all(root_);
    }
    // The version host names `release_url`; the download host serves a small image.
    void offer(const std::string& release_url) {
        hosts_.on_version([release_url](const ReceivedRequest&) {
            return CannedResponse{200, {}, "{\"url\":\"" + release_url + "\"}"};
        });
        hosts_.on_download([](const ReceivedRequest& r) {
            return CannedResponse{200, {}, r.method == "GET" ? "image" : ""};
        });
    }

    lumavane_test::ReleaseHosts hosts_;
    fs::path root_;
    SchedulerEnv env_;
    std::vector<std::string> installed_;
    zel_common::log::CaptureSink capture_{zel_common::log::Level::Info};
};

}  // namespace

// The allow-list resolves dot segments, percent-encoded or not; the request that goes out is
// the resolved URL it judged, never the raw path.
TEST_F(HostileHostsTest, DotSegmentsAreRequestedAsJudged) {
    for (const char* prefix : {"/evil/x/%2e%2e/%2e%2e", "/evil/x/../.."}) {
        SCOPED_TRACE(prefix);
        installed_.clear();
        offer(std::string("https://127.0.0.1") + prefix + "/lumavane/lumavane/releases/tag/1.5.1");
        std::size_t before = hosts_.download_server().received().size();
        auto outcome = run_update_cycle(env_);
        ASSERT_EQ(outcome.kind, CycleKind::UpdateLaunched) << outcome.error;
        EXPECT_EQ(installed_, std::vector<std::string>{"1.5.1 lumavane-1.5.1-x86_64.dmg"});
        auto received = hosts_.download_server().received();
        ASSERT_GT(received.size(), before);
        for (std::size_t i = before; i < received.size(); ++i)
            EXPECT_EQ(received[i].target, kImagePath) << received[i].method;
    }
}

// A release URL or version past its limit fails the check before anything logs it; the
// limits themselves are accepted.
TEST_F(HostileHostsTest, OverlongReleaseTextsAreRefusedUnlogged) {
    const std::string tag = "https://127.0.0.1/lumavane/lumavane/releases/tag/";
    struct Case {
        std::string url;
        std::string error;  // empty: accepted by the check
    };
    const std::string long_path =
        "https://127.0.0.1/" + std::string(2048, 'a') + "/lumavane/lumavane/releases/tag/1.5.1";
    const Case cases[] = {
        {tag + "1." + std::string(298, '5'),
         "release version of 300 bytes refused, the limit is 256"},
        {long_path, "release URL of " + std::to_string(long_path.size()) +
                        " bytes refused, the limit is 2048"},
        {tag + std::string(256, '0'), ""},
    };
    for (const auto& c : cases) {
        capture_.clear();
        lumavane::common::set_pending_update_url("unchanged");
        offer(c.url);
        auto outcome = run_update_cycle(env_);
        finish_cycle(outcome);
        if (c.error.empty()) {
            EXPECT_EQ(outcome.kind, CycleKind::NoUpdate) << outcome.error;
            continue;
        }
        EXPECT_EQ(outcome.kind, CycleKind::Failed);
        EXPECT_EQ(outcome.error, "[root-update] Failed to check for software update: " + c.error);
        EXPECT_EQ(lumavane::common::pending_update_url(), "unchanged");
        for (const auto& message : capture_.messages()) EXPECT_LT(message.size(), 200u) << message;
    }
    EXPECT_TRUE(installed_.empty());
}

// The version reply is read up to 1 MiB, decoded: neither a zstd bomb nor a long body fills
// the memory, and a 20 MiB version text never reaches the log.
TEST_F(HostileHostsTest, VersionReplyIsReadUpToItsLimit) {
    constexpr std::size_t kLimit = zel_common::build_settings::kMaxVersionReplyBytes;
    const std::string refused =
        "response body exceeds the limit of " + std::to_string(kLimit) + " bytes";
    const std::string valid =
        "{\"url\":\"" + lumavane_test::ReleaseHosts::release_url("1.5.0") + "\"}";
    const std::string exact = valid + std::string(kLimit - valid.size(), ' ');
    struct Case {
        const char* what;
        CannedResponse response;
        bool accepted;
    };
    const Case cases[] = {
        {"exactly the limit", {200, {}, exact}, true},
        {"a byte more", {200, {}, exact + " "}, false},
        {"a byte more, close-delimited", {200, {}, exact + " ", true}, false},
        {"zstd bomb",
         {200, {{"Content-Encoding", "zstd"}}, lumavane_test::zstd_bomb(256 << 20)},
         false},
        {"20 MiB version",
         {200,
          {},
          "{\"url\":\"https://127.0.0.1/lumavane/lumavane/releases/tag/" +
              std::string(20 << 20, '1') + "\"}"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture_.clear();
        lumavane::common::set_pending_update_url("unchanged");
        hosts_.on_version([&](const ReceivedRequest&) { return c.response; });
        auto outcome = run_update_cycle(env_);
        finish_cycle(outcome);
        for (const auto& message : capture_.messages()) EXPECT_LT(message.size(), 300u);
        if (c.accepted) {
            EXPECT_EQ(outcome.kind, CycleKind::NoUpdate) << outcome.error;
            continue;
        }
        EXPECT_EQ(outcome.kind, CycleKind::Failed);
        EXPECT_NE(outcome.error.find(refused), std::string::npos) << outcome.error;
        EXPECT_EQ(lumavane::common::pending_update_url(), "unchanged");
    }
}

// A version host that stalls its answer, or trickles it, holds the update thread and the
// update lock no longer than the check's deadline.
TEST_F(HostileHostsTest, VersionCheckEndsAtItsDeadline) {
    using namespace std::chrono_literals;
    zel_common::build_settings::UpdateLimits limits;
    limits.version_check_deadline = 2s;
    zel_common::build_settings::set_update_limits(limits);
    const std::string reply =
        "{\"url\":\"" + lumavane_test::ReleaseHosts::release_url("1.5.1") + "\"}";
    CannedResponse trickled{200, {}, reply};  // about 14 s at a byte per 200 ms
    trickled.trickle_bytes = 1;
    trickled.trickle_pause = 200ms;
    for (bool stall : {true, false}) {
        SCOPED_TRACE(stall ? "stalled" : "trickled");
        // Shared with the server's threads, which may outlive this iteration.
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto lock_was_held = std::make_shared<std::atomic<bool>>(false);
        hosts_.on_version([=](const ReceivedRequest&) {
            *lock_was_held = !acquire_update_lock();
            if (!stall) return trickled;
            for (int i = 0; i < 200 && !*release; ++i) std::this_thread::sleep_for(50ms);
            return CannedResponse{200, {}, reply};
        });
        auto started = std::chrono::steady_clock::now();
        auto outcome = run_update_cycle(env_);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);  // the host wants 10 s or more
        *release = true;
        EXPECT_EQ(outcome.kind, CycleKind::Failed);
        EXPECT_NE(outcome.error.find("operation timed out"), std::string::npos) << outcome.error;
        EXPECT_TRUE(*lock_was_held);
        EXPECT_TRUE(acquire_update_lock());
    }
    EXPECT_TRUE(installed_.empty());
}
