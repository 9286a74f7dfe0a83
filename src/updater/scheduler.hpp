// The update scheduler: a thread "lumavane-auto-update" that, for the life of the root service,
// runs update cycles under the machine-wide update lock and sleeps between them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "os/fd.hpp"
#include "platform/macos/dmg_install.hpp"
#include "zel_common/result.hpp"

namespace lumavane::updater {

enum class CycleKind { ActiveSession, Disabled, CustomClient, NoUpdate, Failed, UpdateLaunched };

struct CycleOutcome {
    CycleKind kind;
    std::string error;  // for Failed
};

// What a cycle does to the world, so that tests can drive it with a clock and sleeps of their
// own and stand-ins for the network and the installer.
struct SchedulerEnv {
    std::function<void(std::chrono::nanoseconds)> sleep;
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<bool()> no_active_sessions;
    std::function<zel_common::Status()> run_version_check;
    // get_strict_https_client for the URL, then download_update_dmg.
    std::function<zel_common::Status(const std::string& url, const std::string& dir,
                                     const std::string& dmg_path)>
        download;
    std::function<zel_common::Status(const std::string& dmg_path,
                                     const std::string& expected_version)>
        install;
};

// The installer's view of the world: the active-session probe, the graphical-user list and the
// real sleep.
platform::macos::InstallEnv default_install_env();

// The real clock, sleeps, probe, version check, download, and the installer with `install`.
SchedulerEnv default_scheduler_env(platform::macos::InstallEnv install = default_install_env());

// The thread's entry: names the thread and runs the scheduler. The service body runs it on its
// detached thread "lumavane-auto-update" (platform::macos::run_service).
void run_update_scheduler_thread();
// Never returns.
[[noreturn]] void run_update_scheduler();

// The scheduler's body with `env`, for `max_cycles` cycles when given (tests), else for ever.
void run_update_scheduler_with(const SchedulerEnv& env, std::optional<int> max_cycles);

CycleOutcome run_update_cycle(const SchedulerEnv& env);
// Logs the outcome's line and gives the sleep that follows it.
std::chrono::seconds finish_cycle(const CycleOutcome& outcome);

void wait_out_failed_update(const SchedulerEnv& env);
void remove_stale_update_dirs(std::chrono::system_clock::time_point now);

// The open, flocked lock file; closing it releases the lock.
class UpdateLock {
  public:
    explicit UpdateLock(os::UniqueFd fd) : fd_(std::move(fd)) {}

  private:
    os::UniqueFd fd_;
};
zel_common::Result<UpdateLock> acquire_update_lock();

struct DownloadTarget {
    std::string version;
    std::string download_url;
};
// The disk-image URL for a release URL: every "tag" becomes "download", then
// "/lumavane-<version>-x86_64.dmg" is appended.
DownloadTarget download_target_for(std::string_view release_url);

}  // namespace lumavane::updater
