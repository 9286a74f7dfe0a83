/*
 * Runs the hardware codec probe with small shell scripts as the check process, and judges it by
 * the sleeps it asked for, the lines it logged and the probe threads it started. The fixture's
 * hooks supply the executable, record and shorten the sleeps, and count the threads.
 * `run_hwcodec_probe` returns when the probe is over, so its tests look at the results at once,
 * while `check_hwcodec_config` leaves the probe running and its tests wait for a closing log line.
 */
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "capsel/hwcodec.hpp"
#include "support/config_fixture.hpp"

namespace capsel {
namespace {

using namespace std::chrono_literals;
using zel_common::config::Config;

class HwCodecProbe : public zel_common::config::testing::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        reset_hwcodec_for_test();
        // A default child that succeeds at once; a test that needs another one calls
        // `install_hooks` again.
        install_hooks(helper("exit 0"));
    }
    void TearDown() override {
        // The installed hooks capture `this`, so they are replaced by empty ones while the fixture
        // still exists.
        set_hwcodec_probe_hooks_for_test({});
        reset_hwcodec_for_test();
        ConfigTest::TearDown();
    }
    // A helper program for the check process: a shell script with `body`.
    std::string helper(const std::string& body) {
        auto path = home_ + "/check-" + std::to_string(helpers_++);
        write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // The one-second polls are shortened to `poll`; the final 30 ms are slept for real.
    void install_hooks(std::optional<std::string> exe, std::chrono::milliseconds poll = 1ms) {
        HwcodecProbeHooks h;
        h.executable = [exe] { return exe; };
        // The length is recorded as requested, before shortening, so tests see 1000 ms even where
        // only `poll` was slept. The lock is released before the sleep, so `sleeps()` is not held
        // up by it.
        h.sleep = [this, poll](std::chrono::milliseconds d) {
            {
                std::lock_guard lock(mutex_);
                sleeps_.push_back(d);
            }
            std::this_thread::sleep_for(d == 1000ms ? poll : d);
        };
        h.probe_thread_started = [this] { ++started_; };
        set_hwcodec_probe_hooks_for_test(std::move(h));
    }
    std::vector<std::chrono::milliseconds> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::vector<std::string> probe_lines() const {
        std::vector<std::string> out;
        for (auto& r : log_.records_for("capsel::common::hwcodec")) out.push_back(r.message);
        return out;
    }
    // Either line may close a probe, depending on whether a poll or the final blocking wait
    // learned the child's status.
    bool wait_for_end() const {
        return log_.wait_for(
            [](const zel_common::log::CapturedRecord& r) {
                return r.message.starts_with("Check hwcodec config, exit with:") ||
                       r.message.starts_with("Check hwcodec config, wait result:");
            },
            20s);
    }

    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::atomic<int> started_{0};
    int helpers_ = 0;
};

TEST_F(HwCodecProbe, AChildThatExitsAtOnceIsReportedAtTheFirstPollAndNeverSignalled) {
    // Real polls of 300 ms give the shell time to start and exit within the first few; at 1 ms the
    // limit on the count below could be passed.
    install_hooks(helper("exit 3"), 300ms);
    run_hwcodec_probe();
    EXPECT_EQ(probe_lines(),
              std::vector<std::string>{"Check hwcodec config, exit with: exit status: 3"});
    auto s = sleeps();
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s.front(), 1000ms);
    EXPECT_EQ(s.back(), 30ms);
    EXPECT_LE(s.size(), 4u);  // seen at an early poll, not waited out
}

TEST_F(HwCodecProbe, AChildThatHangsIsKilledAfterThirtyPolls) {
    // `exec` puts `sleep` in the shell's place, so the kill hits the hanging process itself and
    // leaves no orphan.
    install_hooks(helper("exec sleep 1000"));
    run_hwcodec_probe();
    auto s = sleeps();
    // Thirty polls of 1000 ms and the final 30 ms make 31.
    ASSERT_EQ(s.size(), 31u);
    EXPECT_EQ(std::count(s.begin(), s.end(), 1000ms), 30);
    EXPECT_EQ(s.back(), 30ms);
    auto lines = probe_lines();
    // After the kill, the child may or may not be ready to reap when its status is next read, so
    // either of two log outcomes is right.
    const std::vector<std::string> reaped{"Check hwcodec config, exit with: signal: 9 (SIGKILL)"};
    const std::vector<std::string> waited{
        "Check hwcodec config, status not ready yet, let's really wait",
        "Check hwcodec config, wait result: Ok(signal: 9 (SIGKILL))"};
    EXPECT_TRUE(lines == reaped || lines == waited) << ::testing::PrintToString(lines);
}

TEST_F(HwCodecProbe, NoUsableExecutableEndsTheProbeSilently) {
    // No path, an empty path, one without a file name and one to a missing file. Lines and sleeps
    // pile up over the rounds, so the checks after the loop cover all four.
    for (std::optional<std::string> exe :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{home_ + "/"},
          std::optional<std::string>{home_ + "/missing"}}) {
        install_hooks(exe);
        run_hwcodec_probe();
    }
    EXPECT_TRUE(probe_lines().empty());
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(HwCodecProbe, CheckStartsOneProbePerProcessUnlessRefused) {
    Config::put_option("enable-hwcodec", "N");
    check_hwcodec_config();
    EXPECT_EQ(started_, 0);  // refused without using up the once-guard

    Config::put_option("enable-hwcodec", "Y");
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) callers.emplace_back([] { check_hwcodec_config(); });
    for (auto& t : callers) t.join();
    // Read right after the joins, which relies on `probe_thread_started` being called before
    // `check_hwcodec_config` returns.
    EXPECT_EQ(started_, 1);
    ASSERT_TRUE(wait_for_end());
    EXPECT_TRUE(log_.contains("Check hwcodec config, exit with: exit status: 0"));
    check_hwcodec_config();  // after the probe ended
    EXPECT_EQ(started_, 1);

    // A record set in the process refuses the probe even with the guard open.
    reset_hwcodec_for_test();
    // Even the empty object counts as a set record.
    set_hwcodec_config("{}");
    check_hwcodec_config();
    EXPECT_EQ(started_, 1);
}

TEST_F(HwCodecProbe, AnUnsetOptionLetsTheProbeGo) {
    check_hwcodec_config();
    EXPECT_EQ(started_, 1);
    ASSERT_TRUE(wait_for_end());
}

}  // namespace
}  // namespace capsel
