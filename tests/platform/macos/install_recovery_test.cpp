// What a start of the service does with what an interrupted update left beside the installed
// bundle: removed beside a verified bundle, kept while a script runs or for inspection.
#include "platform/macos/install_recovery.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/update_world.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log_capture.hpp"

namespace fs = std::filesystem;
using namespace lumavane::platform::macos;
using namespace std::chrono_literals;
using lumavane_test::UpdateWorld;

extern char** environ;

namespace {

// Sets the scene for a start of the service after an interrupted update: a 1.5.1 bundle at the
// application path and three leftovers next to it. The tests vary the state of the installed
// bundle or of the script, call recover_interrupted_update() and look at the leftovers and the
// log.
class InstallRecoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zel_common::config::set_app_name("Lumavane");
        world_.make_bundle(world_.root() / "Applications", "1.5.1");
        // What a script killed at various steps leaves: the previous bundle, a failed one on
        // its way out, a partial staging copy.
        world_.make_bundle(world_.root() / "previous", "1.5.0");
        // make_bundle builds a complete 1.5.0 bundle in its own directory and the rename turns it
        // into the backup, so .bak is a real bundle while the other two leftovers are bare
        // directories.
        fs::rename(world_.root() / "previous/Lumavane.app", leftover(".bak"));
        fs::create_directories(leftover(".failed-update") / "Contents");
        fs::create_directories(leftover(".staged") / "Contents/MacOS");
    }
    // Appends to the string instead of using operator/, so ".bak" gives the sibling
    // Lumavane.app.bak and not a child inside the bundle.
    fs::path leftover(const char* suffix) const { return world_.app_path().string() + suffix; }
    bool all_left() const {
        return fs::exists(leftover(".bak")) && fs::exists(leftover(".failed-update")) &&
               fs::exists(leftover(".staged"));
    }

    UpdateWorld world_;
    zel_common::log::CaptureSink capture_{zel_common::log::Level::Info};
};

}  // namespace

TEST_F(InstallRecoveryTest, LeftoversBesideAVerifiedBundleAreRemoved) {
    recover_interrupted_update();
    for (const char* suffix : {".bak", ".failed-update", ".staged"}) {
        EXPECT_FALSE(fs::exists(leftover(suffix))) << suffix;
        EXPECT_TRUE(capture_.contains(
            "[root-update] Removed " + leftover(suffix).string() +
            " left by an interrupted update beside the verified installed bundle"));
    }
    EXPECT_EQ(world_.installed_version(), "1.5.1");
}

TEST_F(InstallRecoveryTest, AnUnverifiedBundleKeepsThemForInspection) {
    // Append mode keeps the executable's content and adds bytes at its end, which is enough to
    // break verification of a bundle that is otherwise complete.
    std::ofstream(world_.app_path() / "Contents/MacOS/service", std::ios::app) << "tampered";
    recover_interrupted_update();
    EXPECT_TRUE(all_left());
    auto errors = capture_.records_for("liblumavane::platform::macos");
    // One error covers all three leftovers. It is an ASSERT because errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, zel_common::log::Level::Error);
    EXPECT_TRUE(errors[0].message.starts_with(
        "[root-update] Installed bundle failed verification, keeping " + leftover(".bak").string()))
        << errors[0].message;
}

TEST_F(InstallRecoveryTest, ARunningScriptKeepsItsBackup) {
    // mkdtemp writes the generated name into this array, so it has to be a writable buffer and not
    // a string literal.
    char tmpl[] = "/tmp/.lumavaneupdate-root-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string script = std::string(tmpl) + "/lumavane_update.sh";
    // Its sleep must not hold the test's output open once the script is killed.
    std::ofstream(script) << "sleep 30 </dev/null >/dev/null 2>&1\n";
    char* argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv, environ), 0);
    // posix_spawn can return before the child shows up as a running script, so recovery must not
    // start until the detection has seen it.
    ASSERT_TRUE(lumavane_test::wait_until(update_script_running, 5s));
    recover_interrupted_update();
    EXPECT_TRUE(all_left());
    EXPECT_TRUE(capture_.contains("[root-update] An update script is still running; leaving " +
                                  leftover(".bak").string() + ", " +
                                  leftover(".failed-update").string() + ", " +
                                  leftover(".staged").string() + " to it"));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // waitpid has reaped the child by now, so nothing of the script is left to detect and the
    // second recovery is free to clear the leftovers.
    EXPECT_FALSE(update_script_running());
    recover_interrupted_update();
    EXPECT_FALSE(all_left());
    fs::remove_all(tmpl);
}
