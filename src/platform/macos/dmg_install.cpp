#include "platform/macos/dmg_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "os/command.hpp"
#include "os/fd.hpp"
#include "os/spawn.hpp"
#include "os/tools.hpp"
#include "platform/macos/bundle_checks.hpp"
#include "platform/macos/disk_image.hpp"
#include "platform/macos/install_paths.hpp"
#include "platform/macos/install_recovery.hpp"
#include "platform/macos/tool_output.hpp"
#include "platform/macos/update_script.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log.hpp"
#include "zel_common/system_error.hpp"
#include "zel_common/utf8.hpp"

namespace lumavane::platform::macos {
namespace {

using zel_common::make_error;
using zel_common::Status;
using namespace std::chrono_literals;

constexpr const char* kTarget = "liblumavane::platform::macos";

// Before the last session checks: a session that was just starting has shown itself by then.
constexpr auto kLaunchPause = 3s;

constexpr PrivateDirErrors kWorkDirErrors{
    .failed = {},  // its exit status is not examined: an empty output tells the same
    .not_utf8 = "[root-update] mktemp output error: {}",
    .empty = "[root-update] Failed to create temp directory",
};

using zel_common::system_error;

// The root work directory of one install, and the one rule for what an early stop does to it:
// every step of the install names what becomes of the directory when that step fails. It is
// kept (for the scheduler's sweep of stale directories) unless the step says it is removed,
// with a warning when the removal fails or silently. Once the update script has started, the
// directory is the script's, which removes it when it commits.
class WorkDir {
  public:
    enum class OnFailure { Keep, Remove, RemoveSilently };

    explicit WorkDir(std::string path) : path_(std::move(path)) {}
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    ~WorkDir() {
        if (handed_over_ || on_failure_ == OnFailure::Keep) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (ec && on_failure_ == OnFailure::Remove)
            ZLOG_WARN(kTarget, "[root-update] Failed to remove temp dir {}: {}", path_,
                      ec.message());
    }

    // What a failure of the step about to run does to the directory.
    void on_failure(OnFailure rule) { on_failure_ = rule; }
    // The update script runs: the directory is no longer the installer's.
    void hand_over() { handed_over_ = true; }

  private:
    std::string path_;
    OnFailure on_failure_ = OnFailure::Keep;
    bool handed_over_ = false;
};

// One install: its names, and what each step leaves for the steps after it.
struct Install {
    const InstallEnv& env;
    const std::string& dmg_path;
    const std::string& expected_version;
    std::string app;
    std::string app_path;
    std::string tmp;
    std::string staged;  // <tmp>/<app>.app
    std::string daemon_plist;
    std::string agent_plist;
    std::vector<std::uint32_t> gui_uids;  // the first graphical-user list, the script's
    std::string script_path;

    std::string daemon_plist_backup() const { return tmp + "/daemon_plist.bak"; }
    std::string agent_plist_backup() const { return tmp + "/agent_plist.bak"; }
};

// The work directory, made private; a failure after mktemp keeps it.
zel_common::Result<std::string> make_work_dir() {
    auto tmp = make_private_dir(std::string(kWorkDirPrefix) + "XXXXXX", kWorkDirErrors);
    if (!tmp) return tmp;
    if (auto mode = restrict_to_owner(*tmp); !mode) return std::move(mode).error();
    if (!safe_path(*tmp)) return make_error("[root-update] Failed to create temp directory");
    return tmp;
}

Status no_session_before_extraction(Install& in) {
    if (!in.env.no_active_sessions())
        return make_error("[root-update] Active session detected, deferring update.");
    return {};
}

Status work_dir_still_there(Install& in) {
    struct stat st {};
    if (::stat(in.tmp.c_str(), &st) != 0)
        return make_error("[root-update] Temp directory does not exist: " + in.tmp);
    return {};
}

Status extract_bundle(Install& in) {
    if (auto copied = attach_and_copy_dmg(in.dmg_path, in.tmp); !copied) return copied;
    in.staged = in.tmp + "/" + in.app + ".app";
    ZLOG_INFO(kTarget, "[root-update] DMG extracted to {}", in.tmp);
    return {};
}

Status validate_bundle(Install& in) {
    return validate_update_bundle(in.staged, std::nullopt);
}

// Downloaded code runs only once it is root's own and its signature names our team.
Status harden_bundle(Install& in) {
    if (auto hardened = harden_staged_bundle(in.staged); !hardened)
        return make_error("[root-update] failed to harden staged bundle: " +
                          hardened.error().message());
    return {};
}

Status check_signature(Install& in) {
    return verify_bundle_signature(in.staged);
}

Status check_version(Install& in) {
    auto read = run_tool("/usr/libexec/PlistBuddy", {"-c", "Print :CFBundleShortVersionString",
                                                     in.staged + "/Contents/Info.plist"});
    if (!read) return make_error(read.error().message());
    if (!read->status.success())
        return make_error("[root-update] failed to read staged bundle version: " +
                          error_output(*read));
    if (!zel_common::is_valid_utf8(read->out))
        return make_error(
            "[root-update] staged bundle version is not UTF-8: invalid utf-8 sequence");
    const std::string version = trim(read->out);
    if (version.empty()) return make_error("[root-update] staged bundle version is empty");
    if (version != in.expected_version)
        return make_error(
            fmt::format("[root-update] staged bundle version mismatch: expected {}, found {}",
                        in.expected_version, version));
    return {};
}

// What an earlier update left beside the installed bundle waits for inspection or recovery.
Status no_recovery_leftovers(Install& in) {
    for (const std::string& recovery : recovery_paths(in.app_path)) {
        struct stat st {};
        if (::lstat(recovery.c_str(), &st) == 0)
            return make_error(
                "[root-update] stale application recovery path requires inspection: " + recovery);
        if (errno != ENOENT) return system_error(errno);
    }
    return {};
}

Status back_up_plists(Install& in) {
    if (auto ok = check_installed_plists(in.daemon_plist, in.daemon_plist_backup()); !ok) return ok;
    return check_installed_plists(in.agent_plist, in.agent_plist_backup());
}

Status staged_service_present(Install& in) {
    const std::string service = in.staged + "/Contents/MacOS/service";
    struct stat st {};
    if (::stat(service.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return make_error("[root-update] staged service binary is missing: " + service);
    return {};
}

Status no_session_after_extraction(Install& in) {
    if (!in.env.no_active_sessions())
        return make_error(
            "[root-update] Active session detected after extraction, deferring update.");
    return {};
}

Status no_session_after_pause(Install& in) {
    in.env.sleep(kLaunchPause);
    if (!in.env.no_active_sessions())
        return make_error("[root-update] active session started before update launch");
    return {};
}

Status write_file_exclusively(const std::string& path, const std::string& text) {
    os::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file) return system_error(errno);
    if (auto put = os::write_all(file.get(), text); !put)
        return system_error(put.error().wrote_nothing() ? EIO : put.error().number);
    if (auto closed = file.close(); !closed) return system_error(closed.error().number);
    return {};
}

Status write_update_script(Install& in) {
    in.gui_uids = in.env.gui_session_uids();
    std::string uids;
    for (auto uid : in.gui_uids) uids += (uids.empty() ? "" : " ") + std::to_string(uid);
    UpdateScriptParams params{
        .app = in.app,
        .app_path = in.app_path,
        .tmp = in.tmp,
        .staged_app = in.staged,
        .daemon_plist = in.daemon_plist,
        .agent_plist = in.agent_plist,
        .daemon_label = daemon_label(in.app),
        .agent_label = agent_label(in.app),
        .daemon_plist_backup = in.daemon_plist_backup(),
        .agent_plist_backup = in.agent_plist_backup(),
        .gui_uids = uids,
        .step = in.env.script_step,
        .settle = in.env.script_settle,
    };
    auto script = fill_update_script(params);
    if (!script) return std::move(script).error();
    in.script_path = in.tmp + std::string(kUpdateScriptSuffix);
    if (auto written = write_file_exclusively(in.script_path, *script); !written) return written;
    auto chmod_run = os::run_command(os::tool_path("/bin/chmod"), {"+x", in.script_path});
    if (!chmod_run) return make_error(chmod_run.error().message());
    if (!chmod_run->status.success())
        return make_error("[root-update] failed to make update script executable: " +
                          chmod_run->status.to_string());
    return {};
}

Status launch_update_script(Install& in) {
    if (in.env.gui_session_uids() != in.gui_uids)
        return make_error("[root-update] GUI session set changed before update launch");
    if (!in.env.no_active_sessions())
        return make_error("[root-update] active session started before update launch");
    if (auto started = os::spawn_detached(os::tool_path("/bin/bash"), {in.script_path},
                                          os::environment_with_system_root());
        !started)
        return make_error(started.error().message());
    ZLOG_INFO(kTarget, "[root-update] Update script launched.");
    return {};
}

struct Step {
    Status (*run)(Install&);
    WorkDir::OnFailure on_failure;
};

using enum WorkDir::OnFailure;

// The install after its work directory exists, in order. A bundle that fails its checks or
// names another version is refused for good, and so is its staging copy; the other failures
// leave the directory for the sweep, with whatever it holds for a look at what went wrong.
constexpr Step kSteps[] = {
    {no_session_before_extraction, Keep},
    {work_dir_still_there, Keep},
    {extract_bundle, Keep},
    {validate_bundle, Keep},
    {harden_bundle, Remove},
    {check_signature, Remove},
    {check_version, Remove},
    {no_recovery_leftovers, RemoveSilently},
    {back_up_plists, Keep},
    {staged_service_present, Keep},
    {no_session_after_extraction, RemoveSilently},
    {no_session_after_pause, Keep},
    {write_update_script, Keep},
    {launch_update_script, Keep},
};

}  // namespace

Status install_update_from_dmg(const std::string& dmg_path, const std::string& expected_version,
                               const InstallEnv& env) {
    Install in{.env = env, .dmg_path = dmg_path, .expected_version = expected_version};
    in.app = zel_common::config::app_name();
    if (!safe_app_name(in.app)) return make_error("[root-update] unsafe application name");
    in.app_path = app_path(in.app);
    auto tmp = make_work_dir();
    if (!tmp) return std::move(tmp).error();
    in.tmp = std::move(*tmp);
    WorkDir work(in.tmp);
    in.daemon_plist = daemon_plist_path(in.app);
    in.agent_plist = agent_plist_path(in.app);
    ZLOG_INFO(kTarget, "[root-update] Starting silent root update from {}", dmg_path);
    for (const Step& step : kSteps) {
        work.on_failure(step.on_failure);
        if (auto done = step.run(in); !done) return done;
    }
    work.hand_over();
    return {};
}

}  // namespace lumavane::platform::macos
