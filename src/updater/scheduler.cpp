/*
 * Runs the update loop: wait, run one cycle, log its outcome, sleep for as long as that outcome
 * calls for. A cycle passes a series of gates (sessions, lock, option, application name), then
 * checks for a version, downloads into a private directory and hands the image to the installer.
 * Sleeping, the clock, the network and the installer are reached through SchedulerEnv, while the
 * lock, the configuration and the cleanup are called directly. Each early exit becomes a
 * CycleOutcome, and finish_cycle alone turns that into a pause.
 */
#include "updater/scheduler.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include "common/version_check.hpp"
#include "os/process.hpp"
#include "platform/macos/dmg_install.hpp"
#include "platform/macos/install_recovery.hpp"
#include "platform/macos/tool_output.hpp"
#include "updater/allowlist.hpp"
#include "updater/download.hpp"
#include "updater/session_probe.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/log.hpp"

namespace lumavane::updater {
namespace {

constexpr const char* kTarget = "liblumavane::updater";
using namespace std::chrono_literals;

constexpr platform::macos::PrivateDirErrors kDownloadDirErrors{
    .failed = "[root-update] Failed to create private download directory: {}",
    .not_utf8 = "[root-update] mktemp output error: {}",
    .empty = "[root-update] mktemp returned an empty download directory",
};

std::string after_last_slash(std::string_view s) {
    auto slash = s.rfind('/');
    // Text without a slash is returned whole, and text ending in a slash gives an empty string.
    return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

void remove_dir_logged(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // A failed removal is only logged, so it does not replace the outcome of the cycle.
    if (ec) ZLOG_WARN(kTarget, "[root-update] Failed to remove temp dir {}: {}", dir, ec.message());
}

CycleOutcome failed(std::string error) {
    return {CycleKind::Failed, std::move(error)};
}

}  // namespace

// A release URL ending in "/releases/tag/1.2.3" gives version "1.2.3" and a download URL ending in
// "/releases/download/1.2.3/lumavane-1.2.3-x86_64.dmg". The version is read after the rewriting,
// so it always matches the one in the file name.
DownloadTarget download_target_for(std::string_view release_url) {
    std::string rewritten;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = release_url.find("tag", pos);
        if (hit == std::string_view::npos) break;
        rewritten.append(release_url.substr(pos, hit - pos));
        rewritten += "download";
        pos = hit + 3;
    }
    rewritten.append(release_url.substr(pos));
    std::string version = after_last_slash(rewritten);
    return {version, rewritten + "/lumavane-" + version + "-x86_64.dmg"};
}

CycleOutcome run_update_cycle(const SchedulerEnv& env) {
    ZLOG_INFO(kTarget, "[root-update] Running scheduled update check...");
    // With a session active the cycle ends before it touches the lock, the configuration or the
    // network.
    if (!env.no_active_sessions()) return {CycleKind::ActiveSession, {}};
    // The lock lives in this local until the function returns, so it covers the cleanup, the
    // download and the installation.
    auto lock = acquire_update_lock();
    if (!lock) return failed(lock.error().message());
    // Only the exact value "Y" lets the cycle go on; anything else counts as disabled.
    if (zel_common::config::Config::option("allow-auto-update") != "Y")
        return {CycleKind::Disabled, {}};
    if (zel_common::config::app_name() != "Lumavane") return {CycleKind::CustomClient, {}};
    // What an interrupted update left beside the installed bundle would block the installer.
    platform::macos::recover_interrupted_update();
    // This runs under the lock and before the cycle makes a directory of its own.
    remove_stale_update_dirs(env.now());

    if (auto checked = env.run_version_check(); !checked)
        return failed("[root-update] Failed to check for software update: " +
                      checked.error().message());
    // The version check returns only success or failure. The release it found is read from here,
    // so the check has to come first.
    std::string release_url = common::pending_update_url();
    if (release_url.empty()) return {CycleKind::NoUpdate, {}};
    auto [version, download_url] = download_target_for(release_url);
    ZLOG_INFO(kTarget, "[root-update] New version: {}, downloading from {}", version, download_url);
    // The URL is judged before any directory is made or request sent. download_update_dmg judges
    // the final URL again, since redirects can change it.
    auto judged = allowlisted_download_url(download_url);
    if (!judged) return failed("[root-update] URL failed allowlist check: " + download_url);
    download_url = std::move(*judged);  // what goes out is exactly what the allow-list judged

    auto made =
        platform::macos::make_private_dir("/tmp/.lumavanedownload-XXXXXX", kDownloadDirErrors);
    if (!made) return failed(made.error().message());
    const std::string dir = std::move(*made);
    if (auto mode = platform::macos::restrict_to_owner(dir); !mode)
        return failed(mode.error().message());
    // The allow-list accepted the last segment as a plain file name, so this path stays inside the
    // private directory.
    std::string dmg_path = dir + "/" + after_last_slash(download_url);

    if (auto downloaded = env.download(download_url, dir, dmg_path); !downloaded)
        return failed(downloaded.error().message());
    ZLOG_INFO(kTarget, "[root-update] Downloaded to {}", dmg_path);
    // A user may have started a session while the download ran, so the first answer is no longer
    // enough. The image is dropped, and a later cycle downloads it again.
    if (!env.no_active_sessions()) {
        remove_dir_logged(dir);
        return failed("[root-update] Active session started during download, deferring update.");
    }
    auto installed = env.install(dmg_path, version);
    // The directory goes whether or not the installation succeeded, so the installer must be done
    // with the image when it returns.
    remove_dir_logged(dir);
    if (!installed) return failed(installed.error().message());
    return {CycleKind::UpdateLaunched, {}};
}

// A busy machine is tried again after 10 minutes and a failure after 30. Outcomes that are
// unlikely to change soon wait 86400 seconds, one day.
std::chrono::seconds finish_cycle(const CycleOutcome& outcome) {
    switch (outcome.kind) {
        case CycleKind::ActiveSession:
            ZLOG_INFO(kTarget, "[root-update] Active session in progress, retrying in 10 min.");
            return 600s;
        case CycleKind::Disabled:
            ZLOG_INFO(kTarget, "[root-update] Auto update is disabled, skipping.");
            return 86400s;
        case CycleKind::CustomClient:
            ZLOG_INFO(kTarget, "[root-update] Custom client detected, skipping stock update.");
            return 86400s;
        case CycleKind::NoUpdate:
            ZLOG_INFO(kTarget, "[root-update] No update available.");
            return 86400s;
        case CycleKind::Failed:
            ZLOG_ERROR(kTarget, "[root-update] Update check failed: {}", outcome.error);
            return 1800s;
        // A launched update also gets 30 minutes, in case this process is still running
        // afterwards.
        case CycleKind::UpdateLaunched:
            return 1800s;
    }
    // Reached only if the kind holds a value outside the enumeration.
    return 1800s;
}

void run_update_scheduler_with(const SchedulerEnv& env, std::optional<int> max_cycles) {
    ZLOG_INFO(kTarget, "[root-update] Auto-update scheduler thread started.");
    env.sleep(30s);
    wait_out_failed_update(env);
    // A limit of 0 runs no cycle, though the two waits above still take place. With a limit, the
    // pause also follows the last cycle.
    for (int done = 0; !max_cycles || done < *max_cycles; ++done) {
        // The lock is released inside the cycle, before the sleep.
        auto pause = finish_cycle(run_update_cycle(env));
        env.sleep(pause);
    }
}

platform::macos::InstallEnv default_install_env() {
    platform::macos::InstallEnv env;
    // The installer gets a probe of its own, so it can ask about sessions independently of the
    // cycle's two checks.
    env.no_active_sessions = [] { return no_active_sessions(); };
    env.gui_session_uids = [] { return list_gui_session_uids(); };
    env.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    return env;
}

SchedulerEnv default_scheduler_env(platform::macos::InstallEnv install) {
    SchedulerEnv env;
    env.sleep = [](std::chrono::nanoseconds d) {
        if (d > 0ns)
            std::this_thread::sleep_for(d);  // resumes after signals for the whole duration
    };
    env.now = [] { return std::chrono::system_clock::now(); };
    env.no_active_sessions = [] { return no_active_sessions(); };
    env.run_version_check = [] { return common::run_version_check_blocking(); };
    env.download = [](const std::string& url, const std::string& dir, const std::string& dmg_path) {
        return fetch_update_dmg(url, dir, dmg_path);
    };
    // The installer's environment is moved into the function object, so it lives as long as the
    // scheduler's environment and its copies do.
    env.install = [install = std::move(install)](const std::string& dmg_path,
                                                 const std::string& version) {
        return platform::macos::install_update_from_dmg(dmg_path, version, install);
    };
    return env;
}

void run_update_scheduler() {
    // Without a cycle limit the loop has no exit. The sleep after it keeps the promise of
    // [[noreturn]], since returning from such a function is undefined behaviour.
    run_update_scheduler_with(default_scheduler_env(), std::nullopt);
    // not reached
    while (true) std::this_thread::sleep_for(24h);
}

void run_update_scheduler_thread() {
    // This names the calling thread, which then stays in the scheduler for good, so the function
    // must be called on a thread set aside for it.
    os::set_current_thread_name("lumavane-auto-update");
    run_update_scheduler();
}

}  // namespace lumavane::updater
