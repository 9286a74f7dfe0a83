// One update cycle on this machine: loopback HTTPS version and download hosts, the stand-in
// macOS tools and a running product installed under a temporary system root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/release_hosts.hpp"
#include "support/update_world.hpp"
#include "updater/scheduler.hpp"
#include "updater/session_probe.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log_capture.hpp"

namespace fs = std::filesystem;
using lumavane::test::CannedResponse;
using lumavane::test::ReceivedRequest;
using namespace lumavane::updater;
using namespace std::chrono_literals;

namespace {

// The update script's waits are scaled down from 1 s and 2 s; the pattern stays the same.
constexpr int kStepMs = 200;

// Joins the release hosts, the installed product and the real scheduler environment. A test calls
// offer, then run_update_cycle, and then judges the outcome by the script log, the installed
// version and the failure marker.
class FullCycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!hosts_.ok()) GTEST_SKIP() << "127.0.0.1:443 is taken";
        zel_common::config::OVERRIDE_OPTIONS.reset_for_test();
        zel_common::config::insert_option(zel_common::config::OVERRIDE_OPTIONS, "allow-auto-update",
                                          "Y");
        zel_common::config::set_app_name("Lumavane");
        world_.install_running("1.5.0");
        auto install = default_install_env();
        // The installer's own sleeps are skipped, while the update script gets waits of 200 and
        // 400 ms. These changes come before default_scheduler_env, which is built from install.
        install.sleep = [](std::chrono::nanoseconds) {};
        install.script_step = std::chrono::milliseconds(kStepMs);
        install.script_settle = std::chrono::milliseconds(2 * kStepMs);
        env_ = default_scheduler_env(install);
        // Scheduler waits are recorded instead of slept, so a wait of up to 1800 s can be checked
        // at once. The lambda holds this, so env_ must not be used after the fixture is gone.
        env_.sleep = [this](std::chrono::nanoseconds d) { sleeps_.push_back(d); };
    }
    void TearDown() override { zel_common::config::OVERRIDE_OPTIONS.reset_for_test(); }
    // The handlers run after offer returns, so they copy version and read the image from the
    // member image_. Leaving out flavour gives a bundle that installs normally.
    void offer(const std::string& version, const lumavane_test::BundleFlavour& flavour = {}) {
        image_ = lumavane_test::read_file(world_.make_dmg(version, flavour));
        hosts_.on_version([version](const ReceivedRequest&) {
            return CannedResponse{
                200, {}, "{\"url\":\"" + lumavane_test::ReleaseHosts::release_url(version) + "\"}"};
        });
        hosts_.on_download([this, version](const ReceivedRequest& r) {
            // Other paths get 404, so a wrongly built download URL ends the cycle as failed
            // instead of passing unnoticed.
            if (r.target != "/lumavane/lumavane/releases/download/" + version + "/lumavane-" +
                                version + "-x86_64.dmg")
                return CannedResponse{404, {}, ""};
            return CannedResponse{200, {}, image_};
        });
    }

    lumavane_test::ReleaseHosts hosts_;
    lumavane_test::UpdateWorld world_;
    SchedulerEnv env_;
    std::vector<std::chrono::nanoseconds> sleeps_;
    std::string image_;
    zel_common::log::CaptureSink capture_{zel_common::log::Level::Info};
};

}  // namespace

TEST_F(FullCycleTest, NewerReleaseIsDownloadedCheckedAndInstalled) {
    offer("1.5.1");
    auto outcome = run_update_cycle(env_);
    ASSERT_EQ(outcome.kind, CycleKind::UpdateLaunched) << outcome.error;
    EXPECT_EQ(finish_cycle(outcome), 1800s);
    EXPECT_TRUE(capture_.contains("[root-update] Update script launched."));
    // UpdateLaunched means that the script was started, not that it has finished, so the installed
    // state is checked only after its log reaches Done.
    std::string log = world_.follow_script_log("[root-update] Done!", 120s);
    ASSERT_NE(log.find("[root-update] Done!"), std::string::npos) << log;
    EXPECT_TRUE(
        lumavane_test::wait_until([&] { return world_.installed_version() == "1.5.1"; }, 10s));
    EXPECT_FALSE(fs::exists(world_.app_path().string() + ".bak"));
    EXPECT_FALSE(fs::exists(world_.failure_marker()));
    EXPECT_FALSE(world_.daemon_pid().empty());
}

TEST_F(FullCycleTest, FailingNewBundleRollsBackAndTheNextStartWaits) {
    offer("1.5.1", {.write_plists_fails = true});
    auto outcome = run_update_cycle(env_);
    ASSERT_EQ(outcome.kind, CycleKind::UpdateLaunched) << outcome.error;
    // Waits for the opening words of the healthy line that is checked below.
    std::string log = world_.follow_script_log("[root-update] Rollback", 180s);
    EXPECT_NE(log.find("[root-update] CRITICAL: new binary failed to write plists"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[root-update] Rollback daemon and agents verified healthy"),
              std::string::npos)
        << log;
    EXPECT_EQ(world_.installed_version(), "1.5.0");
    // An ASSERT, because wait_out_failed_update below has nothing to wait for without the marker.
    ASSERT_TRUE(fs::exists(world_.failure_marker()));
    EXPECT_FALSE(world_.daemon_pid().empty());

    // The restarted service waits out the retry interval before its first cycle.
    sleeps_.clear();
    wait_out_failed_update(env_);
    ASSERT_EQ(sleeps_.size(), 1u);
    // The wait may fall short of the 1800 s interval by less than 100 s, which leaves room for the
    // time already passed since the failure.
    EXPECT_GT(sleeps_[0], 1700s);
    EXPECT_LE(sleeps_[0], 1800s);
    EXPECT_TRUE(capture_.contains("[root-update] Previous update retry interval elapsed."));
    EXPECT_FALSE(fs::exists(world_.failure_marker()));
}

TEST_F(FullCycleTest, WrongSignatureIsRefusedBeforeAnythingRuns) {
    offer("1.5.1", {.team = "OTHERTEAM1"});
    auto outcome = run_update_cycle(env_);
    // The refusal comes before the script is launched, so there is nothing to roll back: the old
    // version stays and no marker is left to delay the next start.
    ASSERT_EQ(outcome.kind, CycleKind::Failed);
    EXPECT_TRUE(outcome.error.starts_with("[root-update] staged bundle signature check failed: "))
        << outcome.error;
    EXPECT_EQ(world_.installed_version(), "1.5.0");
    EXPECT_FALSE(fs::exists(world_.failure_marker()));
}

TEST_F(FullCycleTest, MissingImageEndsTheCycle) {
    offer("1.5.1");
    // Replaces the download handler that offer has just set, so it must come after that call. The
    // version host still names 1.5.1, which carries the cycle as far as the download.
    hosts_.on_download([](const ReceivedRequest&) { return CannedResponse{404, {}, ""}; });
    auto outcome = run_update_cycle(env_);
    EXPECT_EQ(outcome.kind, CycleKind::Failed);
    EXPECT_EQ(outcome.error, "[root-update] Failed to download: 404 Not Found");
    EXPECT_EQ(world_.installed_version(), "1.5.0");
}
