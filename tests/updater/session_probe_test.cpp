/*
 * Checks how the updater decides that nobody is using the product: it parses user ids, finds
 * graphical users from the owner of the console and their GUI domain, and asks the running agent
 * whether it is idle. Each test shapes an UpdateWorld, a private root with its own console and
 * launchctl domains, and then calls the probe. An idle answer from the product's own agent is
 * needed for true, and the last test follows a busy answer into the installer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <signal.h>

#include "os/command.hpp"
#include "os/spawn.hpp"
#include "support/update_world.hpp"
#include "updater/scheduler.hpp"
#include "updater/session_probe.hpp"
#include "zel_common/config/paths.hpp"

namespace fs = std::filesystem;
using namespace lumavane::updater;
using namespace std::chrono_literals;

TEST(ParseUid, DecimalWithOneOptionalPlus) {
    // 4294967295 is the largest 32-bit value; one more is refused and not wrapped to 0.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"501", 501},
        {"+501", 501},
        {"0", 0},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"++1", std::nullopt},
        {"5 01", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_uid(text), want) << text;
}

class ProbeTest : public ::testing::Test {
  protected:
    void SetUp() override { zel_common::config::set_app_name("Lumavane"); }
    fs::path gui_domain(std::uint32_t uid) const {
        // Creating this directory is what makes a user's GUI domain exist for the probe.
        return world_.root() / "var/db/launchctl.standin/domains/gui" / std::to_string(uid);
    }
    lumavane_test::UpdateWorld world_;
};

TEST_F(ProbeTest, GraphicalUsersComeFromTheConsoleOwnerAndTheirGuiDomain) {
    // The machine's own who lists nobody with a GUI domain in this root.
    EXPECT_EQ(list_gui_session_uids(), std::vector<std::uint32_t>{0});
    ASSERT_EQ(::chown((world_.root() / "dev/console").c_str(), 501, 20), 0);
    EXPECT_EQ(get_console_owner("-n"), "501");
    EXPECT_EQ(list_gui_session_uids(),
              std::vector<std::uint32_t>{0});  // no GUI domain: login window
    // Owning the console is not enough; once the domain exists, 501 takes the place of the
    // fallback 0.
    fs::create_directories(gui_domain(501));
    EXPECT_TRUE(has_gui_domain(501));
    EXPECT_FALSE(has_gui_domain(502));
    EXPECT_EQ(list_gui_session_uids(), std::vector<std::uint32_t>{501});
    // The domain of 501 still exists, but without a console owner it is not considered.
    fs::remove(world_.root() / "dev/console");
    EXPECT_EQ(get_console_owner("-n"), "");
    EXPECT_EQ(list_gui_session_uids(), std::vector<std::uint32_t>{0});
}

TEST_F(ProbeTest, IdleAgentOfTheProductAnswersTrue) {
    world_.install_running("1.5.0");
    EXPECT_TRUE(no_active_sessions());
}

TEST_F(ProbeTest, BusyMissingOrForeignAgentMeansActive) {
    world_.install_running("1.5.0", {.agent_busy = true});
    EXPECT_FALSE(no_active_sessions());

    ASSERT_EQ(
        world_.launchctl({"unload", "-w", "-S", "LoginWindow", world_.agent_plist().string()}), 0);
    // Waiting for the socket to vanish makes sure the next probe meets no agent, not one still
    // shutting down.
    ASSERT_TRUE(lumavane_test::wait_until(
        [] { return !fs::exists("/tmp/Lumavane-" + std::to_string(::geteuid()) + "/ipc"); }, 5s));
    EXPECT_FALSE(no_active_sessions());  // nobody listens

    // A process of another executable serving the user's endpoint is not asked.
    fs::path other = world_.root() / "elsewhere/Lumavane.app/Contents/MacOS";
    // The copy keeps the file name and bundle layout and differs only in its directory, so
    // comparing names would not tell the two apart.
    fs::create_directories(other);
    fs::copy_file(LUMAVANE_FAKE_BUNDLE_EXE, other / "Lumavane");
    fs::permissions(other / "Lumavane", fs::perms(0755));
    ASSERT_TRUE(os::spawn_detached((other / "Lumavane").string(), {"--server"}));
    std::string socket = "/tmp/Lumavane-" + std::to_string(::geteuid()) + "/ipc";
    ASSERT_TRUE(lumavane_test::wait_until([&] { return fs::exists(socket); }, 5s));
    EXPECT_FALSE(no_active_sessions());
    // the stray agent answers true to anyone who asks, so only the executable check refused it
    auto ran = os::run_command("/usr/bin/pgrep", {"-f", (other / "Lumavane").string()});
    ASSERT_TRUE(ran);
    std::istringstream pids(ran->out);
    // The stray was started detached, so it is found by its full path; left running, it would go
    // on serving the user's endpoint during later tests.
    for (std::string pid; pids >> pid;) ::kill(std::stoi(pid), SIGTERM);
}

TEST_F(ProbeTest, ActiveSessionDefersTheInstall) {
    world_.install_running("1.5.0", {.agent_busy = true});
    auto dmg = world_.make_dmg("1.5.1");
    auto installed = lumavane::platform::macos::install_update_from_dmg(dmg.string(), "1.5.1",
                                                                        default_install_env());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
              "[root-update] Active session detected, deferring update.");
    // The refusal comes before anything is replaced, so the old version is still installed.
    EXPECT_EQ(world_.installed_version(), "1.5.0");
}
