// The update script killed (SIGKILL) after each step it takes on the bundles: the application
// path must hold a whole, verified bundle every time, and the next start of the service must
// settle what the script left, so that later updates are not blocked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/version_check.hpp"
#include "os/system_paths.hpp"
#include "os/tools.hpp"
#include "platform/macos/bundle_checks.hpp"
#include "platform/macos/dmg_install.hpp"
#include "platform/macos/update_script.hpp"
#include "support/update_world.hpp"
#include "updater/scheduler.hpp"
#include "updater/session_probe.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log_capture.hpp"

namespace fs = std::filesystem;
using namespace lumavane::platform::macos;
using namespace std::chrono_literals;
using lumavane_test::BundleFlavour;
using lumavane_test::UpdateWorld;

namespace {

constexpr int kStepMs = 100;  // the script's 1 s step, scaled down

// Wraps the commands the update script runs on the bundles (mv, rm, chmod, chown, ditto and
// the swap helper) so that the script is killed with SIGKILL right after the N-th of them.
// The wrappers stand in the tools directory, first on the script's PATH; calls from anything
// but the script pass straight through.
class KillSwitch {
  public:
    KillSwitch() {
        char tmpl[] = "/tmp/lumavane-killswitch-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        const fs::path tools = os::tools_dir();
        const std::string swap = fs::path(kSwapTool).filename();
        for (const auto& entry : fs::directory_iterator(tools))
            if (entry.is_regular_file())
                fs::create_symlink(entry.path(), dir_ / entry.path().filename());
        wrap("mv", "/bin/mv");
        wrap("rm", "/bin/rm");
        wrap("chmod", "/bin/chmod");
        for (const std::string& name : {std::string("chown"), std::string("ditto"), swap}) {
            fs::remove(dir_ / name);
            wrap(name, tools / name);
        }
        os::set_tools_dir(dir_.string());
    }
    ~KillSwitch() {
        os::set_tools_dir("");
        fs::remove_all(dir_);
    }
    // Kills the next script after its n-th wrapped step; 0 lets it run to its end.
    void arm(int n) {
        std::ofstream(dir_ / "kill_at") << (n > 0 ? std::to_string(n) : "");
        fs::remove(dir_ / "count");
        fs::remove(dir_ / "trace");
    }
    // "<n> <command> <arguments>" for each step taken, then "killed" when the switch fired.
    std::vector<std::string> trace() const {
        std::vector<std::string> lines;
        std::istringstream in(lumavane_test::read_file(dir_ / "trace"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool fired() const { return !trace().empty() && trace().back() == "killed"; }

  private:
    void wrap(const std::string& name, const fs::path& real) {
        const std::string d = dir_.string();
        std::ofstream(dir_ / name)
            << "#!/bin/bash\n"
            << "'" << real.string() << "' \"$@\"\n"
            << "rc=$?\n"
            << "if tr '\\0' ' ' < /proc/$PPID/cmdline 2>/dev/null | grep -q "
               "'/lumavane_update\\.sh'; then\n"
            << "    n=$(( $(cat '" << d << "/count' 2>/dev/null || echo 0) + 1 ))\n"
            << "    echo \"$n\" > '" << d << "/count'\n"
            << "    echo \"$n " << name << " $*\" >> '" << d << "/trace'\n"
            << "    if [ \"$n\" = \"$(cat '" << d << "/kill_at')\" ]; then\n"
            << "        echo killed >> '" << d << "/trace'\n"
            << "        kill -KILL $PPID\n"
            << "    fi\n"
            << "fi\n"
            << "exit $rc\n";
        fs::permissions(dir_ / name, fs::perms(0755));
    }
    fs::path dir_;
};

class InterruptedUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zel_common::config::OVERRIDE_OPTIONS.reset_for_test();
        zel_common::config::insert_option(zel_common::config::OVERRIDE_OPTIONS, "allow-auto-update",
                                          "Y");
        zel_common::config::set_app_name("Lumavane");
    }
    void TearDown() override { zel_common::config::OVERRIDE_OPTIONS.reset_for_test(); }

    // Installs 1.5.1 over a running 1.5.0 with the switch armed at `kill_at`; returns the
    // steps the script took. With kill_at 0 the script runs to its end.
    std::vector<std::string> update_killed_at(UpdateWorld& world, int kill_at,
                                              const BundleFlavour& flavour) {
        world.install_running("1.5.0");
        fs::path dmg = world.make_dmg("1.5.1", flavour);
        switch_.arm(kill_at);
        auto installed = install_update_from_dmg(dmg.string(), "1.5.1", install_env_);
        EXPECT_TRUE(installed) << installed.error().message();
        if (!installed) return {};
        if (kill_at > 0) {
            EXPECT_TRUE(lumavane_test::wait_until([&] { return switch_.fired(); }, 120s))
                << "the script ended before step " << kill_at;
        } else {
            std::string log = world.follow_script_log(
                flavour.write_plists_fails ? "[root-update] Rollback" : "[root-update] Done!",
                120s);
            EXPECT_TRUE(log.find("[root-update] Done!") != std::string::npos ||
                        log.find("[root-update] Rollback daemon and agents verified healthy") !=
                            std::string::npos)
                << log;
        }
        return switch_.trace();
    }

    // The application path holds a whole bundle that verifies, of either version.
    static void expect_whole_verified_bundle(const UpdateWorld& world) {
        struct stat st {};
        ASSERT_EQ(::lstat(world.app_path().c_str(), &st), 0) << "the application is missing";
        ASSERT_TRUE(S_ISDIR(st.st_mode));
        auto verified = verify_bundle_signature(world.app_path().string());
        EXPECT_TRUE(verified) << verified.error().message();
        std::string version = world.installed_version();
        EXPECT_TRUE(version == "1.5.0" || version == "1.5.1") << version;
    }

    // The next start of the service: launchd starts the daemon from the application path, and
    // the daemon's update scheduler runs its start and first cycle (no newer release offered).
    void start_service_again(const UpdateWorld& world) {
        ASSERT_EQ(world.launchctl({"load", "-w", world.daemon_plist().string()}), 0);
        EXPECT_TRUE(lumavane_test::wait_until(
            [] { return fs::exists("/tmp/Lumavane-service/ipc_service"); }, 10s))
            << "the daemon did not come up from the application path";
        lumavane::updater::SchedulerEnv env;
        env.sleep = [](std::chrono::nanoseconds) {};
        env.now = [] { return std::chrono::system_clock::now(); };
        env.no_active_sessions = [] { return true; };
        env.run_version_check = [] {
            lumavane::common::set_pending_update_url("");
            return zel_common::Status{};
        };
        env.download = [](const std::string&, const std::string&, const std::string&) {
            return zel_common::make_error("not reached");
        };
        env.install = [](const std::string&, const std::string&) {
            return zel_common::make_error("not reached");
        };
        lumavane::updater::run_update_scheduler_with(env, 1);
    }

    static void expect_nothing_beside(const UpdateWorld& world) {
        for (const char* suffix : {".bak", ".failed-update", ".staged"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(world.app_path().string() + suffix)))
                << suffix << " still blocks the next install";
    }

    // Kills a fresh update after each of the given steps and checks the machine after it.
    void kill_after_each(const BundleFlavour& flavour, std::size_t first, std::size_t last,
                         const std::vector<std::string>& steps) {
        for (std::size_t n = first; n <= last; ++n) {
            SCOPED_TRACE("killed after " + steps[n - 1]);
            UpdateWorld world;
            zel_common::log::CaptureSink capture(zel_common::log::Level::Info);
            update_killed_at(world, static_cast<int>(n), flavour);
            expect_whole_verified_bundle(world);
            std::string before = world.installed_version();
            start_service_again(world);
            expect_nothing_beside(world);
            expect_whole_verified_bundle(world);
            EXPECT_EQ(world.installed_version(), before);
            EXPECT_FALSE(capture.contains("[root-update] Update check failed: "));
        }
    }

    KillSwitch switch_;
    const InstallEnv install_env_{
        .no_active_sessions = [] { return true; },
        .gui_session_uids = lumavane::updater::list_gui_session_uids,
        .sleep = [](std::chrono::nanoseconds) {},
        .script_step = std::chrono::milliseconds(kStepMs),
        .script_settle = std::chrono::milliseconds(2 * kStepMs),
    };
};

}  // namespace

TEST_F(InterruptedUpdateTest, KilledAtAnyStepOfTheSwapTheProductStaysWhole) {
    std::vector<std::string> steps;
    {
        UpdateWorld world;
        steps = update_killed_at(world, 0, {});
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(world.installed_version(), "1.5.1");
    }
    kill_after_each({}, 1, steps.size(), steps);
}

TEST_F(InterruptedUpdateTest, KilledAtAnyStepOfTheRollbackTheProductStaysWhole) {
    const BundleFlavour failing{.write_plists_fails = true};
    std::vector<std::string> steps;
    {
        UpdateWorld world;
        steps = update_killed_at(world, 0, failing);
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(world.installed_version(), "1.5.0");
    }
    // The steps up to the failure are those of the update above; the rollback's begin with
    // the second exchange of the bundles.
    std::size_t swaps = 0, first = 0;
    const std::string swap = fs::path(kSwapTool).filename();
    for (std::size_t i = 0; i < steps.size() && first == 0; ++i)
        if (steps[i].find(" " + swap + " ") != std::string::npos && ++swaps == 2) first = i + 1;
    ASSERT_NE(first, 0u) << "no exchange back in the rollback";
    kill_after_each(failing, first, steps.size(), steps);
}
