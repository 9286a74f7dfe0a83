/*
 * Drives an update from a disk image to the replaced bundle, and checks where it must stop early
 * or roll back. Bundle, plist and name checks run alone. The install tests start from a running
 * 1.5.0, build an image in their `UpdateWorld` and hand it to `install_update_from_dmg`. Success
 * there means that the update script was launched, not that it finished, so those tests follow its
 * log before they look at the result. Work directories in /tmp are counted, because whether one is
 * kept or removed is part of the outcome.
 */
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "os/command.hpp"
#include "os/system_paths.hpp"
#include "os/tools.hpp"
#include "platform/macos/bundle_checks.hpp"
#include "platform/macos/dmg_install.hpp"
#include "platform/macos/update_script.hpp"
#include "support/update_world.hpp"
#include "updater/scheduler.hpp"
#include "updater/session_probe.hpp"
#include "zel_common/config/paths.hpp"

namespace fs = std::filesystem;
using namespace lumavane::platform::macos;
using lumavane_test::BundleFlavour;
using lumavane_test::UpdateWorld;

namespace {

// The update script's waits are scaled down from 1 s and 2 s; the pattern stays the same.
constexpr int kStepMs = 200;

// Counts the work directories of the whole machine, not of one test, so another update running at
// the same time would upset the numbers. glob reports an error when nothing matches, which gives 0
// here.
std::size_t update_dirs() {
    glob_t g{};
    std::size_t n = ::glob("/tmp/.lumavaneupdate-root-*", 0, nullptr, &g) == 0 ? g.gl_pathc : 0;
    ::globfree(&g);
    return n;
}

// Installs run with the real list of GUI sessions, but with session answers chosen by the test and
// pauses that are recorded instead of slept. The lambdas hold `this` and read the members when
// called, so a test can change `busy_at_` after construction.
class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override { world_.install_running("1.5.0"); }
    zel_common::Status install_update_from_dmg(const std::string& dmg, const std::string& version) {
        // The qualified name is needed: inside the class the plain name finds this two-argument
        // member and hides the free function.
        return lumavane::platform::macos::install_update_from_dmg(dmg, version, env_);
    }
    // Every session check of an install answers "idle" but the `busy_at_`-th (0: none).
    int busy_at_ = 0;
    // Raised before the comparison, so the first check is number 1: with `busy_at_` at 2 the
    // answers are idle, busy, idle. A test that installs more than once sets it back to 0 in
    // between.
    int checks_ = 0;
    std::vector<std::chrono::nanoseconds> pauses_;
    InstallEnv env_{
        .no_active_sessions = [this] { return ++checks_ != busy_at_; },
        .gui_session_uids = lumavane::updater::list_gui_session_uids,
        .sleep = [this](std::chrono::nanoseconds d) { pauses_.push_back(d); },
        .script_step = std::chrono::milliseconds(kStepMs),
        .script_settle = std::chrono::milliseconds(2 * kStepMs),
    };
    UpdateWorld world_;
};

}  // namespace

TEST(BundleValidation, LinksOnlyInsideTheirFramework) {
    fs::path dir = fs::temp_directory_path() / ("bundle-validation-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::path fw = dir / "App.app/Contents/Frameworks/Core.framework";
    fs::create_directories(fw / "Versions/A");
    std::ofstream(fw / "Versions/A/Core") << "x";
    // The usual framework layout: Core leads to Versions/Current/Core, and Current to A, so both
    // links end inside Core.framework. It must pass first, or the refusals below could come from
    // the layout itself.
    fs::create_directory_symlink("A", fw / "Versions/Current");
    fs::create_symlink("Versions/Current/Core", fw / "Core");
    EXPECT_TRUE(validate_update_bundle((dir / "App.app").string(), std::nullopt));

    struct Case {
        std::function<fs::path()> plant;
        std::string error_prefix;
    };
    // Each case plants one bad entry in the valid bundle and returns its path, which the
    // validator's own messages end with.
    const Case cases[] = {
        {[&] {
             fs::create_directories(dir / "App.app/Contents/MacOS");
             fs::create_symlink("/bin/sh", dir / "App.app/Contents/MacOS/sh");
             return dir / "App.app/Contents/MacOS/sh";
         },
         "[root-update] symlink outside framework: "},
        {[&] {
             // Four steps up from Versions/A is Contents, so the link leads to Contents/MacOS,
             // outside the framework. That directory exists because the first case made it and
             // only its link was removed; the order of these cases matters.
             fs::create_symlink("../../../../MacOS", fw / "Versions/A/escape");
             return fw / "Versions/A/escape";
         },
         "[root-update] symlink in update bundle: "},
        {[&] {
             ::mkfifo((fw / "pipe").c_str(), 0600);
             return fw / "pipe";
         },
         "[root-update] unsupported file in update bundle: "},
        {[&] {
             // There is no Versions/B, so the link cannot be resolved and the system's own message
             // comes back.
             fs::create_symlink("Versions/B", fw / "Dangling");
             return fw / "Dangling";
         },
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        fs::path planted = c.plant();
        auto checked = validate_update_bundle((dir / "App.app").string(), std::nullopt);
        ASSERT_FALSE(checked) << planted;
        // The validator's own messages start with a bracket and are compared whole, path included;
        // the system's wording is just searched for.
        if (c.error_prefix.starts_with("["))
            EXPECT_EQ(checked.error().message(), c.error_prefix + planted.string());
        else
            EXPECT_NE(checked.error().message().find(c.error_prefix), std::string::npos)
                << checked.error().message();
        // Takes away the entry itself, not what a link points to, so the next case starts from a
        // valid bundle again.
        fs::remove(planted);
    }
    fs::remove_all(dir);
}

TEST(InstalledPlists, MustBeRegularFilesAndAreCopied) {
    fs::path dir = fs::temp_directory_path() / ("installed-plists-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto missing = check_installed_plists((dir / "a.plist").string(), (dir / "a.bak").string());
    EXPECT_EQ(missing.error().message(),
              "[root-update] required installed plist is missing: " + (dir / "a.plist").string());
    std::ofstream(dir / "real.plist") << "plist";
    // The target is a good regular file, so the refusal shows that the link itself is examined and
    // not followed.
    fs::create_symlink(dir / "real.plist", dir / "link.plist");
    auto linked = check_installed_plists((dir / "link.plist").string(), (dir / "l.bak").string());
    EXPECT_EQ(linked.error().message(),
              "[root-update] plist is not a regular file: " + (dir / "link.plist").string());
    ASSERT_TRUE(check_installed_plists((dir / "real.plist").string(), (dir / "real.bak").string()));
    std::ifstream in(dir / "real.bak");
    std::string copied;
    in >> copied;
    EXPECT_EQ(copied, "plist");
    fs::remove_all(dir);
}

TEST(InstallerName, UnsafeApplicationNamesAreRefusedBeforeAnyDirectory) {
    // Kept in a variable so that it lasts to the end of the test, past the second count of the
    // shared directories.
    auto machine = lumavane_test::acquire_update_test_lock();
    std::size_t before = update_dirs();
    // A space, a slash, a non-ASCII letter, an empty name and a shell separator. The image does
    // not exist, so getting the name error shows that the name is checked before the image is
    // attached.
    for (const char* name : {"Luma vane", "a/b", "L\xc3\xbcmavane", "", "x;y"}) {
        zel_common::config::set_app_name(name);
        auto installed = install_update_from_dmg("/nonexistent.dmg", "1.5.1",
                                                 lumavane::updater::default_install_env());
        ASSERT_FALSE(installed) << name;
        EXPECT_EQ(installed.error().message(), "[root-update] unsafe application name");
    }
    // The name is shared by the whole test program, and later tests expect this one.
    zel_common::config::set_app_name("Lumavane");
    EXPECT_EQ(update_dirs(), before);
}

TEST_F(InstallTest, RefusedBundlesLeaveNothingInstalled) {
    struct Case {
        const char* what;
        std::function<fs::path()> dmg;
        std::string error_prefix;
        // False where the refusal leaves its work directory behind, which raises the count by one.
        bool temp_removed;
    };
    // The first three images attach and are refused for the bundle they hold: two for its
    // signature, one for its version. The last cannot be attached at all.
    const Case cases[] = {
        {"other team", [&] { return world_.make_dmg("1.5.1", {.team = "OTHERTEAM1"}); },
         "[root-update] staged bundle signature check failed: ", true},
        {"unsigned", [&] { return world_.make_dmg("1.5.1", {.sign = false}); },
         "[root-update] staged bundle signature check failed: ", true},
        {"version", [&] { return world_.make_dmg("1.5.2"); },
         "[root-update] staged bundle version mismatch: expected 1.5.1, found 1.5.2", true},
        {"not an image",
         [&] {
             fs::path p = world_.root() / "downloads/lumavane-1.5.1-x86_64.dmg";
             std::ofstream(p) << "not an archive";
             return p;
         },
         "Failed to attach DMG image at ", false},
    };
    for (const auto& c : cases) {
        std::size_t before = update_dirs();
        fs::path dmg = c.dmg();
        auto installed = install_update_from_dmg(dmg.string(), "1.5.1");
        ASSERT_FALSE(installed) << c.what;
        EXPECT_TRUE(installed.error().message().starts_with(c.error_prefix))
            << c.what << ": " << installed.error().message();
        EXPECT_EQ(update_dirs(), c.temp_removed ? before : before + 1) << c.what;
        EXPECT_EQ(world_.installed_version(), "1.5.0");
    }
    // The last case left its file in place, so the same path fails again and the whole message can
    // be compared. 256 is the raw wait status of exit code 1.
    auto attach = install_update_from_dmg(
        (world_.root() / "downloads/lumavane-1.5.1-x86_64.dmg").string(), "1.5.1");
    EXPECT_EQ(attach.error().message(),
              "Failed to attach DMG image at " +
                  (world_.root() / "downloads/lumavane-1.5.1-x86_64.dmg").string() +
                  ": ExitStatus(unix_wait_status(256))");

    // A file changed or added after signing breaks the seal, under _CodeSignature too.
    const std::pair<const char*, const char*> tamperings[] = {
        {"Contents/MacOS/service", "extra"},
        {"Contents/_CodeSignature/payload", "planted"},
    };
    for (const auto& [file, text] : tamperings) {
        fs::path src = world_.root() / "tampered";
        fs::remove_all(src);
        world_.make_bundle(src, "1.5.1");
        // Append mode serves both cases: it changes the existing service binary and creates the
        // payload file, which the signed bundle did not have.
        std::ofstream(src / "Lumavane.app" / file, std::ios::app) << text;
        fs::path dmg = world_.root() / "downloads/tampered.dmg";
        // Both rounds use the same image name, so the earlier image has to go first.
        fs::remove(dmg);
        // A failed image build must stop the test here; otherwise it would show up below as a
        // puzzling install error.
        ASSERT_EQ(std::system(("LUMAVANE_SYSTEM_ROOT=" + world_.root().string() + " " +
                               os::tool_path("/usr/bin/hdiutil") + " create -srcfolder " +
                               src.string() + " " + dmg.string() + " >/dev/null")
                                  .c_str()),
                  0);
        auto tampered = install_update_from_dmg(dmg.string(), "1.5.1");
        ASSERT_FALSE(tampered) << file;
        EXPECT_NE(tampered.error().message().find("a sealed resource is missing or invalid"),
                  std::string::npos)
            << file << ": " << tampered.error().message();
        EXPECT_EQ(world_.installed_version(), "1.5.0");
    }
}

TEST_F(InstallTest, StaleRecoveryPathBlocksTheInstall) {
    fs::path dmg = world_.make_dmg("1.5.1");
    // An empty directory is enough: the path's existence alone blocks the install, before a work
    // directory is made.
    fs::create_directories(world_.app_path().string() + ".bak");
    std::size_t before = update_dirs();
    auto stale = install_update_from_dmg(dmg.string(), "1.5.1");
    EXPECT_EQ(stale.error().message(),
              "[root-update] stale application recovery path requires inspection: " +
                  world_.app_path().string() + ".bak");
    EXPECT_EQ(update_dirs(), before);
}

// Each session check defers the install; only the one after extraction removes the work
// directory, the others leave it to the scheduler's sweep. The pause comes before the third.
TEST_F(InstallTest, ASessionAtAnyCheckDefersTheInstall) {
    using namespace std::chrono_literals;
    fs::path dmg = world_.make_dmg("1.5.1");
    struct Case {
        int busy_at;
        std::string error;
        bool temp_removed;
        std::size_t pauses;
    };
    // Checks 3 and 4 give the same error after one pause each, so no further pause lies between
    // them.
    const Case cases[] = {
        {1, "[root-update] Active session detected, deferring update.", false, 0},
        {2, "[root-update] Active session detected after extraction, deferring update.", true, 0},
        {3, "[root-update] active session started before update launch", false, 1},
        {4, "[root-update] active session started before update launch", false, 1},
    };
    for (const auto& c : cases) {
        busy_at_ = c.busy_at;
        // The check count must start afresh, or a later case would never reach its busy check at
        // the right place.
        checks_ = 0;
        pauses_.clear();
        // Taken again for each case, because cases 1, 3 and 4 each leave a directory behind.
        std::size_t before = update_dirs();
        auto busy = install_update_from_dmg(dmg.string(), "1.5.1");
        ASSERT_FALSE(busy) << c.busy_at;
        EXPECT_EQ(busy.error().message(), c.error) << c.busy_at;
        EXPECT_EQ(update_dirs(), c.temp_removed ? before : before + 1) << c.busy_at;
        // Builds a list of `c.pauses` entries of 3 s: empty for the first two cases, a single
        // pause for the last two.
        EXPECT_EQ(pauses_, std::vector<std::chrono::nanoseconds>(c.pauses, 3s)) << c.busy_at;
        EXPECT_EQ(world_.installed_version(), "1.5.0");
    }
}

TEST_F(InstallTest, NewReleaseIsInstalledAndCommitted) {
    // Read before the install, so that the PID afterwards can prove that the daemon was restarted.
    std::string old_daemon = world_.daemon_pid();
    ASSERT_FALSE(old_daemon.empty());
    fs::path dmg = world_.make_dmg("1.5.1");
    ASSERT_TRUE(install_update_from_dmg(dmg.string(), "1.5.1"));
    std::string log = world_.follow_script_log("[root-update] Done!", std::chrono::seconds(120));
    EXPECT_NE(log.find("[root-update] Plist definitions written by new binary"), std::string::npos)
        << log;
    ASSERT_NE(log.find("[root-update] Done!"), std::string::npos) << log;
    // The script may log its last line before its work directory is gone, so the removal is waited
    // for.
    ASSERT_TRUE(
        lumavane_test::wait_until([] { return update_dirs() == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(world_.installed_version(), "1.5.1");
    EXPECT_FALSE(fs::exists(world_.app_path().string() + ".bak"));
    EXPECT_FALSE(fs::exists(world_.failure_marker()));
    std::string new_daemon = world_.daemon_pid();
    ASSERT_FALSE(new_daemon.empty());
    EXPECT_NE(new_daemon, old_daemon);
    // Signal 0 is not delivered; the call just tells whether the process exists.
    EXPECT_EQ(::kill(std::stoi(new_daemon), 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat((world_.app_path() / "Contents/MacOS/service").c_str(), &st), 0);
    // The mask drops the file type but keeps the set-ID and sticky bits, so the exact 0755 also
    // shows that none of those is set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(InstallTest, FailingPlistWriterRollsBackToTheOldBundle) {
    fs::path dmg = world_.make_dmg("1.5.1", {.write_plists_fails = true});
    // The launch succeeds even here: the new binary is refused later, by the script, and the log
    // is where that shows.
    ASSERT_TRUE(install_update_from_dmg(dmg.string(), "1.5.1"));
    std::string log = world_.follow_script_log("[root-update] Rollback", std::chrono::seconds(180));
    EXPECT_NE(log.find("[root-update] CRITICAL: new binary failed to write plists"),
              std::string::npos)
        << log;
    // This line is the bundle's own complaint, so the output of the failing writer has to reach
    // the script's log.
    EXPECT_NE(log.find("Failed to write plists: refused by this bundle"), std::string::npos)
        << "script log:\n"
        << log;
    EXPECT_NE(log.find("[root-update] Rollback daemon and agents verified healthy"),
              std::string::npos)
        << log;
    EXPECT_EQ(world_.installed_version(), "1.5.0");
    // A leftover .bak would block the next install as a stale recovery path, so the rollback must
    // clear it. The failure marker stays, unlike after a successful update.
    EXPECT_FALSE(fs::exists(world_.app_path().string() + ".bak"));
    EXPECT_FALSE(fs::exists(world_.app_path().string() + ".failed-update"));
    EXPECT_TRUE(fs::exists(world_.failure_marker()));
    std::string daemon = world_.daemon_pid();
    ASSERT_FALSE(daemon.empty());
    EXPECT_EQ(::kill(std::stoi(daemon), 0), 0);
    EXPECT_EQ(update_dirs(), 1u);  // kept with its log for diagnosis
}

TEST_F(InstallTest, HangingPlistWriterIsKilledAndRolledBack) {
    fs::path dmg = world_.make_dmg("1.5.1", {.write_plists_hangs = true});
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(install_update_from_dmg(dmg.string(), "1.5.1"));
    std::string log = world_.follow_script_log("[root-update] Rollback", std::chrono::seconds(240));
    // The lower bound is 60 steps of 200 ms, 12 s: the script must have given the writer its time
    // and not failed at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60 * kStepMs));
    EXPECT_NE(log.find("[root-update] CRITICAL: new binary failed to write plists"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[root-update] Rollback daemon and agents verified healthy"),
              std::string::npos)
        << log;
    EXPECT_EQ(world_.installed_version(), "1.5.0");
    EXPECT_TRUE(fs::exists(world_.failure_marker()));
    // -f matches the whole command line. pgrep exits with 1 when nothing matches, so the empty
    // output is checked and not the exit code.
    auto writers = os::run_command(
        "/usr/bin/pgrep",
        {"-f", world_.app_path().string() + "/Contents/MacOS/service --write-plists"});
    ASSERT_TRUE(writers);
    EXPECT_EQ(writers->out, "");  // the hanging writer was killed
}

// Values are given by position, so their order must follow the fields of the struct. None of the
// paths has to exist, since the script is filled in but not run as a whole. No waits are set here,
// which leaves them at 1 s and 2 s.
UpdateScriptParams script_params() {
    return {"Lumavane",
            "/Applications/Lumavane.app",
            "/tmp/.lumavaneupdate-root-abc123",
            "/tmp/.lumavaneupdate-root-abc123/Lumavane.app",
            "/d.plist",
            "/a.plist",
            "dl",
            "al",
            "/tmp/x/daemon_plist.bak",
            "/tmp/x/agent_plist.bak",
            "0 501"};
}

TEST(UpdateScript, EveryPlaceholderIsFilledWithTheRealWaits) {
    auto script = fill_update_script(script_params());
    ASSERT_TRUE(script) << script.error().message();
    // Braces left over would mean a placeholder that got no value.
    EXPECT_EQ(script->find("{{"), std::string::npos);
    EXPECT_TRUE(script->starts_with("#!/bin/sh\n"));
    EXPECT_NE(script->find("\nsettle_seconds='2'\n"), std::string::npos);
    EXPECT_NE(script->find("\nstep_seconds='1'\n"), std::string::npos);
    EXPECT_NE(script->find("\nsession_uids='0 501'"), std::string::npos);
    EXPECT_NE(script->find("leaf[subject.OU] = \""), std::string::npos);
}

TEST(UpdateScript, ValuesReachTheScriptAsTheyAre) {
    // Each value is one quoted word of the script: quotes, expansions and command substitutions
    // in it stay text.
    auto p = script_params();
    // The value ends in a placeholder of its own, which must survive: text already filled in may
    // not be searched for placeholders again.
    p.app = "It's $(echo run) `echo run` \"$HOME\" \\ {{APP}}";
    auto script = fill_update_script(p);
    ASSERT_TRUE(script) << script.error().message();
    // Cuts the script off before its LOG line, so the shell runs the opening part with the
    // assignments and none of the update steps after it.
    std::string head = script->substr(0, script->find("\nLOG="));
    // printf %s adds no newline and interprets nothing in the value, so the output can be compared
    // byte for byte.
    auto run = os::run_command("/bin/sh", {"-c", head + "\nprintf %s \"$app\""});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, p.app);
}
