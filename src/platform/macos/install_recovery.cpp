/*
 * Decides what becomes of bundles left beside the installed application. It collects the recovery
 * paths that exist, gives way to an update script that is still running, then verifies the
 * installed bundle, and deletes only after that. The installer refuses to continue while one of
 * these paths exists, so whatever is kept here also holds back later updates.
 */
#include "platform/macos/install_recovery.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "os/process.hpp"
#include "platform/macos/bundle_checks.hpp"
#include "platform/macos/install_paths.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log.hpp"

namespace lumavane::platform::macos {
namespace {

constexpr const char* kTarget = "liblumavane::platform::macos";

// lstat does not follow links, so a dangling symlink still counts as present.
bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The installer's leftover check reads this same list, so a path added here both blocks installs
// and becomes subject to removal.
std::vector<std::string> recovery_paths(const std::string& app_path) {
    return {app_path + ".bak", app_path + ".failed-update", app_path + ".staged"};
}

bool update_script_running() {
    // The installer starts bash with the script's path as an argument, so the arguments are
    // searched, not the process name. Both ends must match because the six characters between them
    // differ for each work directory.
    for (const auto& process : os::process_table())
        for (const auto& arg : process.args)
            if (arg.starts_with(kWorkDirPrefix) && arg.ends_with(kUpdateScriptSuffix)) return true;
    return false;
}

void recover_interrupted_update() {
    const std::string app = zel_common::config::app_name();
    if (!safe_app_name(app)) return;
    const std::string installed = app_path(app);
    std::vector<std::string> leftovers;
    for (auto& path : recovery_paths(installed))
        if (present(path)) leftovers.push_back(std::move(path));
    if (leftovers.empty()) return;
    const std::string listed = fmt::format("{}", fmt::join(leftovers, ", "));
    // A running script still needs its backup: it commits or rolls back by itself.
    if (update_script_running()) {
        ZLOG_INFO(kTarget, "[root-update] An update script is still running; leaving {} to it",
                  listed);
        return;
    }
    // Until the installed bundle verifies, a leftover may be the one usable copy, so a failure
    // here keeps them all.
    if (auto verified = verify_bundle_signature(installed); !verified) {
        ZLOG_ERROR(
            kTarget,
            "[root-update] Installed bundle failed verification, keeping {} for inspection: {}",
            listed, verified.error().message());
        return;
    }
    // Each path is tried on its own: a failed removal is logged and the rest still go.
    for (const auto& path : leftovers) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) {
            ZLOG_WARN(kTarget, "[root-update] Failed to remove {}: {}", path, ec.message());
            continue;
        }
        ZLOG_WARN(kTarget,
                  "[root-update] Removed {} left by an interrupted update beside the verified "
                  "installed bundle",
                  path);
    }
}

}  // namespace lumavane::platform::macos
