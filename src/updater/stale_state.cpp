// What earlier updates leave behind: the failure marker that the update script's rollback
// touches, and private temporary directories of interrupted cycles.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "os/error.hpp"
#include "os/system_paths.hpp"
#include "updater/scheduler.hpp"
#include "zel_common/log.hpp"
#include "zel_common/utf8.hpp"

namespace lumavane::updater {
namespace {

constexpr const char* kTarget = "liblumavane::updater";
constexpr std::chrono::seconds kRetryInterval{1800};
constexpr std::chrono::seconds kStaleAge{1800};

std::chrono::system_clock::time_point to_time_point(const timespec& ts) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

// Blocks until the failure marker is 1800 seconds old, then removes it. A marker touched 600
// seconds ago leads to a sleep of 1200 seconds; one that is 1800 seconds old or older causes no
// sleep.
void wait_out_failed_update(const SchedulerEnv& env) {
    const std::string marker = os::system_path("/var/root/.lumavaneupdate_failed");
    struct stat st {};
    if (::stat(marker.c_str(), &st) != 0) return;
    // Starting from the full interval covers a marker dated in the future: the branch below is
    // skipped and the whole 1800 seconds are waited.
    std::chrono::nanoseconds remaining = kRetryInterval;
    auto modified = to_time_point(st.st_mtim);
    auto now = env.now();
    if (modified <= now) {
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified);
        remaining =
            elapsed >= kRetryInterval ? std::chrono::nanoseconds::zero() : kRetryInterval - elapsed;
    }
    if (remaining > std::chrono::nanoseconds::zero()) {
        ZLOG_INFO(kTarget, "[root-update] Previous update failed; retrying in {} seconds.",
                  std::chrono::duration_cast<std::chrono::seconds>(remaining).count());
        env.sleep(remaining);
    }
    // The marker goes only after the sleep, so a process stopped while waiting finds it again and
    // waits out the rest. ENOENT means it is already gone and needs no warning.
    if (::unlink(marker.c_str()) == 0) {
        ZLOG_INFO(kTarget, "[root-update] Previous update retry interval elapsed.");
    } else if (errno != ENOENT) {
        ZLOG_WARN(kTarget, "[root-update] Failed to clear failure marker: {}",
                  os::error_message(errno));
    }
}

void remove_stale_update_dirs(std::chrono::system_clock::time_point now) {
    DIR* tmp = ::opendir("/tmp");
    if (!tmp) return;
    std::vector<std::string> candidates;
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(tmp);
        if (!entry) break;  // the end, or a read failure: the sweep ends silently
        std::string name = zel_common::utf8_lossy(entry->d_name);
        if (name == "." || name == "..") continue;
        if (name.starts_with(".lumavaneupdate-root-") || name.starts_with(".lumavanedownload-"))
            candidates.push_back(std::move(name));
    }
    ::closedir(tmp);
    // Names were gathered and the directory closed first, so deletions do not change /tmp while
    // readdir is walking it.
    for (const auto& name : candidates) {
        std::string path = "/tmp/" + name;
        struct stat st {};
        // lstat judges a symbolic link itself, not its destination, so a link fails the directory
        // test below.
        if (::lstat(path.c_str(), &st) != 0) continue;
        auto modified = to_time_point(st.st_mtim);
        // A directory dated in the future is kept; one exactly 1800 seconds old may go.
        if (modified > now || now - modified < kStaleAge) continue;
        // The whole mode must match: root's directory with 0755 stays, as does a plain file.
        if (st.st_mode != (S_IFDIR | 0700) || st.st_uid != 0) continue;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec)
            ZLOG_WARN(kTarget, "[root-update] Failed to remove stale temp dir {}: {}", path,
                      ec.message());
    }
}

}  // namespace lumavane::updater
