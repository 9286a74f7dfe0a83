/*
 * Drives the update scheduler through a SchedulerEnv whose sleep, clock, session probe, version
 * check, download and install are lambdas, so a cycle runs without waiting or using the network.
 * The lambdas read and write fixture fields: a test sets release_url_, idle_probes_ or a result,
 * runs a cycle, then checks the returned wait, the recorded calls and the captured log. Lock and
 * marker files live under a temporary system root, while the sweep test works in the real /tmp.
 * The system root, app name, option overrides and pending URL are process-wide, so SetUp sets them
 * before a cycle runs. Changing file owners to uid 501 needs root privileges.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/version_check.hpp"
#include "os/system_paths.hpp"
#include "support/update_world.hpp"
#include "updater/scheduler.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log_capture.hpp"

namespace fs = std::filesystem;
using namespace lumavane::updater;
using namespace std::chrono_literals;
using zel_common::log::CaptureSink;

namespace {

const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'800'000'000)};

// Sets access and modification time alike. With follow false the symlink itself is changed, which
// lets the sweep test age a link without touching the directory it points to.
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when,
               bool follow = true) {
    // Splits the time into whole seconds and a remainder: 1799.5 s before kNow gives 1,799,998,200
    // s and 500,000,000 ns. A time before 1970 would leave a negative remainder, which utimensat
    // rejects.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                         {ns / 1'000'000'000, ns % 1'000'000'000}};
    // A failed ASSERT returns from this helper only; the calling test is marked failed but goes
    // on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0)
        << path;
}

class SchedulerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/lumavane-scheduler-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        root_ = tmpl;
        fs::create_directories(root_ / "var/run");
        fs::create_directories(root_ / "var/root");
        // From here on the lock and the failure marker resolve inside root_, so the directories
        // above must exist by the time a cycle runs.
        os::set_system_root(root_.string());
        allow("Y");
        zel_common::config::set_app_name("Lumavane");
        lumavane::common::set_pending_update_url("");
        // Records the requested wait and returns at once, so a wait of a day costs nothing and its
        // length can be checked.
        env_.sleep = [this](std::chrono::nanoseconds d) { sleeps_.push_back(d); };
        env_.now = [] { return kNow; };
        // Answers idle for the first idle_probes_ calls and active after that. The counter rises
        // on each call, so idle_probes_ = 1 lets the probe at the start pass and makes the one
        // after the download report a session.
        env_.no_active_sessions = [this] { return probes_++ < idle_probes_; };
        // Success alone does not mean an update exists: the release is handed over through the
        // pending URL. On an error the pending URL keeps its old value.
        env_.run_version_check = [this]() -> zel_common::Status {
            if (!version_error_.empty()) return zel_common::make_error(version_error_);
            lumavane::common::set_pending_update_url(release_url_);
            return {};
        };
        // The image is written even when download_result_ holds an error, so a failing download
        // also leaves a file behind.
        env_.download = [this](const std::string& url, const std::string& dir,
                               const std::string& dmg) {
            downloaded_url_ = url;
            dir_ = dir;
            std::ofstream(dmg) << "image";
            return download_result_;
        };
        // The image must still exist when the installer is called; a cycle that removed its
        // directory too early would fail here.
        env_.install = [this](const std::string& dmg, const std::string& version) {
            installed_ = dmg + " " + version;
            EXPECT_TRUE(fs::exists(dmg));
            return install_result_;
        };
    }
    // Root and overrides are reset because they outlive the fixture; otherwise a later test in the
    // same process would resolve paths into the directory removed here.
    void TearDown() override {
        os::set_system_root("");
        zel_common::config::OVERRIDE_OPTIONS.reset_for_test();
        fs::remove_all(root_);
    }
    // Starts from reset overrides, so a loop can call it repeatedly without depending on what an
    // insert does with a key that is already there.
    static void allow(const std::string& value) {
        zel_common::config::OVERRIDE_OPTIONS.reset_for_test();
        zel_common::config::insert_option(zel_common::config::OVERRIDE_OPTIONS, "allow-auto-update",
                                          value);
    }
    fs::path lock_path() const { return root_ / "var/run/lumavane-update.lock"; }
    fs::path marker() const { return root_ / "var/root/.lumavaneupdate_failed"; }
    // Runs one cycle and returns the wait chosen for its outcome: 600 s for an active session,
    // 1800 s after an install or a failure, 86400 s when there was nothing to do.
    std::chrono::seconds cycle_sleep() { return finish_cycle(run_update_cycle(env_)); }

    fs::path root_;
    SchedulerEnv env_;
    CaptureSink capture_{zel_common::log::Level::Info};
    std::vector<std::chrono::nanoseconds> sleeps_;
    int probes_ = 0;
    int idle_probes_ = 100;
    std::string version_error_;
    std::string release_url_ = "https://code.lumavane.com/lumavane/lumavane/releases/tag/1.5.1";
    // A default Status means success, so download and install succeed unless a test stores an
    // error.
    zel_common::Status download_result_;
    zel_common::Status install_result_;
    std::string downloaded_url_, dir_, installed_;
};

}  // namespace

TEST_F(SchedulerTest, ThreadWaitsThirtySecondsThenSleepsAfterEachOutcome) {
    lumavane::common::set_pending_update_url("");
    // With no URL the version check succeeds but leaves nothing pending, which the cycle reports
    // as no update.
    release_url_ = "";
    // Two cycles give three sleeps: the 30 s start delay, then one wait after each cycle.
    run_update_scheduler_with(env_, 2);
    ASSERT_EQ(sleeps_.size(), 3u);
    EXPECT_EQ(sleeps_[0], 30s);
    EXPECT_EQ(sleeps_[1], 86400s);
    EXPECT_EQ(sleeps_[2], 86400s);
    auto messages = capture_.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], "[root-update] Auto-update scheduler thread started.");
    EXPECT_EQ(messages[1], "[root-update] Running scheduled update check...");
    EXPECT_EQ(capture_.count("[root-update] No update available."), 2u);
    for (const auto& r : capture_.records_for("liblumavane"))
        EXPECT_EQ(r.target, "liblumavane::updater");
}

TEST_F(SchedulerTest, ActiveSessionDefersWithoutTouchingTheLock) {
    // The very first probe answers active. That no lock file appears shows the probe runs before
    // the lock is taken.
    idle_probes_ = 0;
    EXPECT_EQ(cycle_sleep(), 600s);
    EXPECT_TRUE(capture_.contains("[root-update] Active session in progress, retrying in 10 min."));
    EXPECT_FALSE(fs::exists(lock_path()));
}

TEST_F(SchedulerTest, OnlyTheExactYesAndTheStockNameRun) {
    // The comparison is exact: lower case, a longer word and an empty value disable updates just
    // as "N" does.
    for (const char* value : {"y", "Yes", "", "N"}) {
        allow(value);
        EXPECT_EQ(cycle_sleep(), 86400s) << value;
    }
    EXPECT_EQ(capture_.count("[root-update] Auto update is disabled, skipping."), 4u);
    allow("Y");
    // The name is compared with its case, so "lumavane" already counts as a custom client. The
    // option is back at "Y" so that this later check is reached.
    for (const char* name : {"lumavane", "Ridu"}) {
        zel_common::config::set_app_name(name);
        EXPECT_EQ(cycle_sleep(), 86400s) << name;
    }
    EXPECT_EQ(capture_.count("[root-update] Custom client detected, skipping stock update."), 2u);
    zel_common::config::set_app_name("Lumavane");
    // the lock file was created and released each time
    struct stat st {};
    ASSERT_EQ(::stat(lock_path().c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
    // may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    int fd = ::open(lock_path().c_str(), O_RDWR);
    // flock conflicts between separate open descriptions even within one process, so this succeeds
    // only if the cycles let go of theirs.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST_F(SchedulerTest, LockRefusesLinksForeignFilesAndAHolder) {
    // The link dangles. Opening through it with creation allowed would make the target appear,
    // which the check on "elsewhere" would show.
    fs::create_symlink(root_ / "elsewhere", lock_path());
    EXPECT_FALSE(acquire_update_lock());
    EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
    fs::remove(lock_path());

    fs::create_directory(lock_path());
    auto dir = acquire_update_lock();
    ASSERT_FALSE(dir);
    fs::remove(lock_path());

    std::ofstream(lock_path()) << "";
    ASSERT_EQ(::chown(lock_path().c_str(), 501, 501), 0);
    auto foreign = acquire_update_lock();
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(),
              "[root-update] update lock is not a root-owned regular file");
    ASSERT_EQ(::chown(lock_path().c_str(), 0, 0), 0);
    fs::remove(lock_path());

    // A hard link to another root file is refused before the file's mode is touched.
    fs::path other = root_ / "root-file";
    std::ofstream(other) << "keep";
    ::chmod(other.c_str(), 0644);
    fs::create_hard_link(other, lock_path());
    auto linked = acquire_update_lock();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "[root-update] update lock has more than one link");
    struct stat other_st {};
    ASSERT_EQ(::stat(other.c_str(), &other_st), 0);
    // Both names share one inode, so a chmod through the lock path would have changed this mode
    // too.
    EXPECT_EQ(other_st.st_mode & 07777, 0644u);
    fs::remove(lock_path());

    // A file left with a wider mode is not refused when owner, type and link count are right: 0644
    // is tightened to 0600 on acquiring.
    std::ofstream(lock_path()) << "";
    ::chmod(lock_path().c_str(), 0644);
    {
        // The inner scope ends the lock's life; otherwise the blocking flock on the holder below
        // would never return.
        auto lock = acquire_update_lock();
        ASSERT_TRUE(lock);
        struct stat st {};
        ::stat(lock_path().c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    int holder = ::open(lock_path().c_str(), O_RDWR);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // The cycle gives up at once instead of waiting for the holder, and the refusal counts as a
    // failure, hence 1800 s.
    EXPECT_EQ(cycle_sleep(), 1800s);
    // The prefix appears twice because the lock error already carries its own.
    EXPECT_TRUE(capture_.contains(
        "[root-update] Update check failed: [root-update] another update is already running"));
    ::close(holder);
}

TEST_F(SchedulerTest, FailureMarkerIsWaitedOutThenCleared) {
    // An age counts back from kNow, so a negative one lies in the future. Empty optionals mean
    // that no wait is expected.
    struct Case {
        std::chrono::nanoseconds age;
        std::optional<std::int64_t> logged_seconds;
        std::optional<std::chrono::nanoseconds> slept;
    };
    // The wait is 1800 s less the marker's age: 10 s leaves 1790 s. At 1799.5 s the sleep is 500
    // ms while the logged whole seconds round down to 0. At exactly 1800 s nothing is left to wait
    // for. A marker dated 60 s ahead waits the full 1800 s, not 1860 s.
    const Case cases[] = {
        {10s, 1790, 1790s},
        {1799500ms, 0, 500ms},
        {1800s, std::nullopt, std::nullopt},
        {5000s, std::nullopt, std::nullopt},
        {-60s, 1800, 1800s},
    };
    for (const auto& c : cases) {
        // Each round needs a new marker because the previous one was cleared, and the time is set
        // after the write, which would otherwise replace it.
        std::ofstream(marker()) << "";
        set_mtime(marker(),
                  kNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(c.age));
        sleeps_.clear();
        capture_.clear();
        wait_out_failed_update(env_);
        auto messages = capture_.messages();
        if (c.logged_seconds) {
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[0], "[root-update] Previous update failed; retrying in " +
                                       std::to_string(*c.logged_seconds) + " seconds.");
            ASSERT_EQ(sleeps_.size(), 1u);
            EXPECT_EQ(sleeps_[0], *c.slept);
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_TRUE(sleeps_.empty());
        }
        EXPECT_EQ(messages.back(), "[root-update] Previous update retry interval elapsed.");
        EXPECT_FALSE(fs::exists(marker()));
    }
    // A marker that vanishes during the wait is not reported; no marker, nothing at all.
    std::ofstream(marker()) << "";
    set_mtime(marker(), kNow - 10s);
    capture_.clear();
    // Deletes the marker in the middle of the wait, as another process might; one message remains
    // where a normal wait logs two.
    env_.sleep = [this](std::chrono::nanoseconds) { fs::remove(marker()); };
    wait_out_failed_update(env_);
    EXPECT_EQ(capture_.messages().size(), 1u);
    capture_.clear();
    wait_out_failed_update(env_);
    EXPECT_TRUE(capture_.messages().empty());
}

TEST_F(SchedulerTest, StaleSweepRemovesOnlyOldPrivateRootDirectories) {
    // The sweep looks in the real /tmp and not under root_, so the lock is kept in a named
    // variable until the test ends.
    auto machine =
        lumavane_test::acquire_update_test_lock();  // the installer tests count these directories
    const auto now = std::chrono::system_clock::now();
    const std::string tag = std::to_string(::getpid());
    struct Case {
        std::string name;
        mode_t mode;
        uid_t owner;
        std::chrono::system_clock::duration age;
        bool link;
        bool removed;
    };
    // The first two rows meet each condition, and 1800 s exactly counts as old. The others break
    // one apiece: a second too young, mode 0755, owner 501, a time in the future, a symlink, and a
    // name that does not continue with "root-" after the update prefix.
    const Case cases[] = {
        {".lumavanedownload-old" + tag, 0700, 0, 1800s, false, true},
        {".lumavaneupdate-root-old" + tag, 0700, 0, 4000s, false, true},
        {".lumavanedownload-young" + tag, 0700, 0, 1799s, false, false},
        {".lumavanedownload-open" + tag, 0755, 0, 4000s, false, false},
        {".lumavanedownload-user" + tag, 0700, 501, 4000s, false, false},
        {".lumavanedownload-future" + tag, 0700, 0, -4000s, false, false},
        {".lumavanedownload-link" + tag, 0700, 0, 4000s, true, false},
        {".lumavaneupdate-noroot" + tag, 0700, 0, 4000s, false, false},
    };
    fs::path target = root_ / "link-target";
    fs::create_directory(target);
    for (const auto& c : cases) {
        fs::path p = "/tmp/" + c.name;
        fs::remove_all(p);
        if (c.link) {
            fs::create_directory_symlink(target, p);
            // The link itself is aged, then the rest is skipped because chmod and chown would act
            // on its target.
            set_mtime(p, now - c.age, false);
            continue;
        }
        fs::create_directory(p);
        std::ofstream(p / "inner") << "x";
        fs::create_symlink(target, p / "link");  // removed, never followed
        ::chmod(p.c_str(), c.mode);
        ASSERT_EQ(::chown(p.c_str(), c.owner, 0), 0);
        // Comes last, since creating entries inside a directory renews its modification time.
        set_mtime(p, now - c.age);
    }
    // Gets the same now the ages were built from, so the border between 1799 s and 1800 s does not
    // shift while the test runs.
    remove_stale_update_dirs(now);
    for (const auto& c : cases) {
        fs::path p = "/tmp/" + c.name;
        // symlink_status looks at the link itself; following it would report on the target
        // instead.
        EXPECT_EQ(!fs::exists(fs::symlink_status(p)), c.removed) << c.name;
        fs::remove_all(p);
    }
    // The target was reachable through a link inside each directory and through the top-level
    // link, so following either kind would have removed it.
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(SchedulerTest, ReleaseUrlBecomesTheDiskImageUrl) {
    auto t = download_target_for("https://code.lumavane.com/lumavane/lumavane/releases/tag/1.4.2");
    EXPECT_EQ(t.version, "1.4.2");
    EXPECT_EQ(t.download_url,
              "https://code.lumavane.com/lumavane/lumavane/releases/download/1.4.2/"
              "lumavane-1.4.2-x86_64.dmg");
    // The replacement is plain text over the whole string: "tag" becomes "download" in the host,
    // the path and the version, so the file name carries "v-download" as well.
    auto every = download_target_for("https://tagtag.test/tag/x/v-tag");
    EXPECT_EQ(every.download_url,
              "https://downloaddownload.test/download/x/v-download/lumavane-v-download-x86_64.dmg");
    // Without a slash the whole input serves as the version and also as the base of the URL.
    EXPECT_EQ(download_target_for("1.5").download_url, "1.5/lumavane-1.5-x86_64.dmg");
}

TEST_F(SchedulerTest, NewReleaseIsDownloadedInstalledAndItsDirectoryRemoved) {
    // A finished install is followed by the short wait, not by the day used when no update is
    // found.
    EXPECT_EQ(cycle_sleep(), 1800s);
    const std::string url =
        "https://code.lumavane.com/lumavane/lumavane/releases/download/1.5.1/"
        "lumavane-1.5.1-x86_64.dmg";
    EXPECT_EQ(downloaded_url_, url);
    EXPECT_TRUE(dir_.starts_with("/tmp/.lumavanedownload-")) << dir_;
    EXPECT_EQ(installed_, dir_ + "/lumavane-1.5.1-x86_64.dmg 1.5.1");
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_TRUE(capture_.contains("[root-update] New version: 1.5.1, downloading from " + url));
    EXPECT_TRUE(
        capture_.contains("[root-update] Downloaded to " + dir_ + "/lumavane-1.5.1-x86_64.dmg"));
    // One probe opens the cycle and a second runs between download and install.
    EXPECT_EQ(probes_, 2);
}

TEST_F(SchedulerTest, FailuresEndTheCycleWithTheirText) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error;
    };
    // Each arrange changes one thing in an otherwise succeeding cycle. The allow-list row fails on
    // the derived download URL, after the new version has been logged.
    const Case cases[] = {
        {"version check", [&] { version_error_ = "connection refused"; },
         "[root-update] Failed to check for software update: connection refused"},
        {"allow-list",
         [&] { release_url_ = "https://evil.test/lumavane/lumavane/releases/tag/1.5.1"; },
         "[root-update] URL failed allowlist check: "
         "https://evil.test/lumavane/lumavane/releases/download/1.5.1/lumavane-1.5.1-x86_64.dmg"},
        {"session during download", [&] { idle_probes_ = 1; },
         "[root-update] Active session started during download, deferring update."},
        {"installer",
         [&] {
             install_result_ =
                 zel_common::make_error("[root-update] staged bundle version is empty");
         },
         "[root-update] staged bundle version is empty"},
        {"download",
         [&] {
             download_result_ =
                 zel_common::make_error("[root-update] Failed to download: 404 Not Found");
         },
         "[root-update] Failed to download: 404 Not Found"},
    };
    for (const auto& c : cases) {
        // Fields changed by an earlier arrange would carry over, so they return to the succeeding
        // setup first. probes_ must restart at 0 because idle_probes_ is compared with the running
        // count.
        version_error_.clear();
        release_url_ = "https://code.lumavane.com/lumavane/lumavane/releases/tag/1.5.1";
        idle_probes_ = 100;
        probes_ = 0;
        install_result_ = {};
        download_result_ = {};
        dir_.clear();
        capture_.clear();
        c.arrange();
        EXPECT_EQ(cycle_sleep(), 1800s) << c.what;
        EXPECT_TRUE(capture_.contains("[root-update] Update check failed: " + c.error))
            << c.what << ": " << (capture_.messages().empty() ? "" : capture_.messages().back());
        if (std::string(c.what) == "allow-list") {
            EXPECT_TRUE(
                capture_.contains("[root-update] New version: 1.5.1, downloading from "
                                  "https://evil.test/lumavane/lumavane/releases/download/1.5.1/"
                                  "lumavane-1.5.1-x86_64.dmg"));
        }
        // dir_ stays empty when the cycle ends before the download, as for the version check and
        // the allow-list. The download case is exempt here, and the line below removes whatever is
        // left.
        if (!dir_.empty() && std::string(c.what) != "download") {
            EXPECT_FALSE(fs::exists(dir_)) << c.what;
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }
}
