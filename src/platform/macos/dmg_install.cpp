#include "platform/macos/dmg_install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "os/command.hpp"
#include "os/fd.hpp"
#include "os/spawn.hpp"
#include "os/system_paths.hpp"
#include "os/tools.hpp"
#include "platform/macos/install_recovery.hpp"
#include "platform/macos/update_script.hpp"
#include "updater/session_probe.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log.hpp"
#include "zel_common/system_error.hpp"
#include "zel_common/utf8.hpp"

namespace lumavane::platform::macos {
namespace {

namespace fs = std::filesystem;
using zel_common::make_error;
using zel_common::Status;

constexpr const char* kTarget = "liblumavane::platform::macos";

std::atomic<int> g_pause_ms{3000};

using zel_common::system_error;

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

bool valid_utf8(std::string_view s) { return zel_common::is_valid_utf8(s); }
std::string lossy(std::string_view s) { return zel_common::utf8_lossy(s); }

std::string status_debug(const os::ExitStatus& status) {
    return fmt::format("ExitStatus(unix_wait_status({}))", status.wait_status());
}

bool safe_path(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    });
}

os::SysResult<os::CommandResult> run_tool(const char* macos_path,
                                          const std::vector<std::string>& args) {
    return os::run_command(os::tool_path(macos_path), args, {.env = os::environment_with_system_root()});
}

void remove_tree(const std::string& dir, bool warn) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && warn) ZLOG_WARN(kTarget, "[root-update] Failed to remove temp dir {}: {}", dir, ec.message());
}

bool is_inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

bool sessions_idle() { return updater::no_active_sessions(); }

}  // namespace

bool safe_app_name(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
    });
}

void set_install_pause_for_test(int milliseconds) { g_pause_ms = milliseconds; }

void detach_dmg(const std::string& mount_dir) {
    (void)run_tool("/usr/bin/hdiutil", {"detach", mount_dir, "-force"});
    ::rmdir(mount_dir.c_str());
}

Status attach_and_copy_dmg(const std::string& dmg_path, const std::string& dest_dir) {
    auto made = os::run_command(os::tool_path("/usr/bin/mktemp"), {"-d", "/tmp/.lumavanemount-XXXXXX"});
    if (!made) return make_error(made.error().message());
    if (!made->status.success())
        return make_error("Failed to create a private DMG mount directory");
    if (!valid_utf8(made->out))
        return make_error("Invalid DMG mount directory: invalid utf-8 sequence");
    std::string mount = trim(made->out);
    if (mount.empty()) return make_error("Failed to create a private DMG mount directory");

    auto attached = run_tool("/usr/bin/hdiutil", {"attach", "-nobrowse", "-mountpoint", mount, dmg_path});
    if (!attached) return make_error(attached.error().message());
    if (!attached->status.success()) {
        ::rmdir(mount.c_str());
        return make_error(fmt::format("Failed to attach DMG image at {}: {}", dmg_path,
                                      status_debug(attached->status)));
    }
    struct Detach {
        const std::string& dir;
        ~Detach() { detach_dmg(dir); }
    } detach{mount};

    std::string app = zel_common::config::app_name();
    std::string source = mount + "/" + app + ".app";
    std::string dest = dest_dir + "/" + app + ".app";
    auto copied = run_tool("/usr/bin/ditto", {source, dest});
    if (!copied) return make_error(copied.error().message());
    if (!copied->status.success())
        return make_error(fmt::format("Failed to copy application from {} to {}: {}", source, dest,
                                      status_debug(copied->status)));
    struct stat st{};
    if (::stat(dest.c_str(), &st) != 0)
        return make_error(fmt::format("Copy operation failed - destination not found at {}", dest));
    return {};
}

Status validate_update_bundle(const std::string& path, const std::optional<std::string>& framework_root) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return system_error(errno);
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return system_error(errno);
        std::vector<std::string> names;
        errno = 0;
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
            errno = 0;
        }
        int read_error = errno;
        ::closedir(dir);
        if (read_error != 0) return system_error(read_error);
        for (const auto& name : names) {
            std::string child = path + "/" + name;
            std::optional<std::string> root = framework_root;
            if (valid_utf8(name) && name.ends_with(".framework")) root = child;
            if (auto checked = validate_update_bundle(child, root); !checked) return checked;
        }
        return {};
    }
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISLNK(st.st_mode)) {
        if (!framework_root) return make_error("[root-update] symlink outside framework: " + path);
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return make_error(ec.message());
        if (target.is_relative() || target.empty()) {
            fs::path parent = fs::path(path).parent_path();
            target = (parent.empty() ? fs::path("/") : parent) / target;
        }
        fs::path resolved = fs::canonical(target, ec);
        if (ec) return make_error(ec.message());
        fs::path root = fs::canonical(*framework_root, ec);
        if (ec) return make_error(ec.message());
        if (!is_inside(resolved, root)) return make_error("[root-update] symlink in update bundle: " + path);
        return {};
    }
    return make_error("[root-update] unsupported file in update bundle: " + path);
}

Status check_installed_plists(const std::string& plist_path, const std::string& backup_path) {
    struct stat st{};
    if (::lstat(plist_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return make_error("[root-update] required installed plist is missing: " + plist_path);
        return system_error(errno);
    }
    if (!S_ISREG(st.st_mode)) return make_error("[root-update] plist is not a regular file: " + plist_path);
    std::error_code ec;
    fs::copy_file(plist_path, backup_path, fs::copy_options::overwrite_existing, ec);
    if (ec) return make_error(ec.message());
    return {};
}

Status harden_staged_bundle(const std::string& path) {
    auto harden = [](const fs::path& p) -> Status {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) return system_error(errno);
        if (::lchown(p.c_str(), 0, 0) != 0) return system_error(errno);
        if (S_ISLNK(st.st_mode)) return {};
        mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID);
        if (::chmod(p.c_str(), mode) != 0) return system_error(errno);
        return {};
    };
    if (auto done = harden(path); !done) return done;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (auto done = harden(it->path()); !done) return done;
    if (ec) return make_error(ec.message());
    return {};
}

Status verify_bundle_signature(const std::string& path) {
    auto checked = run_tool("/usr/bin/codesign",
                            {"--verify", "--deep", "--strict",
                             "-R=" + zel_common::build_settings::code_signing_requirement(), path});
    if (!checked) return make_error(checked.error().message());
    if (!checked->status.success())
        return make_error("[root-update] staged bundle signature check failed: " +
                          trim(lossy(checked->err)));
    return {};
}

Status install_update_from_dmg(const std::string& dmg_path, const std::string& expected_version) {
    const std::string app = zel_common::config::app_name();
    if (!safe_app_name(app)) return make_error("[root-update] unsafe application name");
    const std::string app_path = os::system_path(fmt::format("/Applications/{}.app", app));

    auto made = os::run_command(os::tool_path("/usr/bin/mktemp"), {"-d", "/tmp/.lumavaneupdate-root-XXXXXX"});
    if (!made) return make_error(made.error().message());
    if (!valid_utf8(made->out))
        return make_error("[root-update] mktemp output error: invalid utf-8 sequence");
    const std::string tmp = trim(made->out);
    if (tmp.empty()) return make_error("[root-update] Failed to create temp directory");
    while (::chmod(tmp.c_str(), 0700) != 0) {
        if (errno != EINTR) return system_error(errno);
    }
    if (!safe_path(tmp)) return make_error("[root-update] Failed to create temp directory");

    const std::string agent_plist = os::system_path(fmt::format("/Library/LaunchAgents/com.quillet.{}_server.plist", app));
    const std::string daemon_plist =
        os::system_path(fmt::format("/Library/LaunchDaemons/com.quillet.{}_service.plist", app));
    ZLOG_INFO(kTarget, "[root-update] Starting silent root update from {}", dmg_path);

    if (!sessions_idle()) return make_error("[root-update] Active session detected, deferring update.");
    struct stat st{};
    if (::stat(tmp.c_str(), &st) != 0) return make_error("[root-update] Temp directory does not exist: " + tmp);
    if (auto copied = attach_and_copy_dmg(dmg_path, tmp); !copied) return copied;
    const std::string staged = tmp + "/" + app + ".app";
    ZLOG_INFO(kTarget, "[root-update] DMG extracted to {}", tmp);
    if (auto valid = validate_update_bundle(staged, std::nullopt); !valid) return valid;

    // Downloaded code runs only once it is root's own and its signature names our team.
    if (auto hardened = harden_staged_bundle(staged); !hardened) {
        remove_tree(tmp, true);
        return make_error("[root-update] failed to harden staged bundle: " + hardened.error().message());
    }
    if (auto signed_ok = verify_bundle_signature(staged); !signed_ok) {
        remove_tree(tmp, true);
        return signed_ok;
    }

    auto read = run_tool("/usr/libexec/PlistBuddy",
                         {"-c", "Print :CFBundleShortVersionString", staged + "/Contents/Info.plist"});
    auto fail_removing = [&](zel_common::Error e) -> Status {
        remove_tree(tmp, true);
        return e;
    };
    if (!read) return fail_removing(make_error(read.error().message()));
    if (!read->status.success())
        return fail_removing(make_error("[root-update] failed to read staged bundle version: " +
                                        trim(lossy(read->err))));
    if (!valid_utf8(read->out))
        return fail_removing(make_error("[root-update] staged bundle version is not UTF-8: invalid utf-8 sequence"));
    const std::string version = trim(read->out);
    if (version.empty()) return fail_removing(make_error("[root-update] staged bundle version is empty"));
    if (version != expected_version)
        return fail_removing(make_error(fmt::format("[root-update] staged bundle version mismatch: expected {}, found {}",
                                                    expected_version, version)));

    for (const std::string& recovery : recovery_paths(app_path)) {
        struct stat rs{};
        if (::lstat(recovery.c_str(), &rs) == 0) {
            remove_tree(tmp, false);
            return make_error("[root-update] stale application recovery path requires inspection: " + recovery);
        }
        if (errno != ENOENT) {
            int err = errno;
            remove_tree(tmp, false);
            return system_error(err);
        }
    }
    if (auto ok = check_installed_plists(daemon_plist, tmp + "/daemon_plist.bak"); !ok) return ok;
    if (auto ok = check_installed_plists(agent_plist, tmp + "/agent_plist.bak"); !ok) return ok;
    const std::string staged_service = staged + "/Contents/MacOS/service";
    if (::stat(staged_service.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return make_error("[root-update] staged service binary is missing: " + staged_service);
    if (!sessions_idle()) {
        remove_tree(tmp, false);
        return make_error("[root-update] Active session detected after extraction, deferring update.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms.load()));
    if (!sessions_idle()) return make_error("[root-update] active session started before update launch");

    auto join = [](const std::vector<std::uint32_t>& uids) {
        std::string out;
        for (auto uid : uids) out += (out.empty() ? "" : " ") + std::to_string(uid);
        return out;
    };
    const auto first_uids = updater::list_gui_session_uids();
    UpdateScriptParams params{
        .app = app,
        .app_path = app_path,
        .tmp = tmp,
        .staged_app = staged,
        .daemon_plist = daemon_plist,
        .agent_plist = agent_plist,
        .daemon_label = fmt::format("com.quillet.{}_service", app),
        .agent_label = fmt::format("com.quillet.{}_server", app),
        .daemon_plist_backup = tmp + "/daemon_plist.bak",
        .agent_plist_backup = tmp + "/agent_plist.bak",
        .gui_uids = join(first_uids),
    };
    auto script = fill_update_script(params);
    if (!script) return std::move(script).error();
    const std::string script_path = tmp + "/lumavane_update.sh";
    {
        os::UniqueFd file(
            ::open(script_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!file) return system_error(errno);
        if (auto put = os::write_all(file.get(), *script); !put)
            return system_error(put.error().wrote_nothing() ? EIO : put.error().number);
        if (auto closed = file.close(); !closed) return system_error(closed.error().number);
    }
    auto chmod_run = os::run_command(os::tool_path("/bin/chmod"), {"+x", script_path});
    if (!chmod_run) return make_error(chmod_run.error().message());
    if (!chmod_run->status.success())
        return make_error("[root-update] failed to make update script executable: " +
                          chmod_run->status.to_string());
    if (updater::list_gui_session_uids() != first_uids)
        return make_error("[root-update] GUI session set changed before update launch");
    if (!sessions_idle()) return make_error("[root-update] active session started before update launch");
    if (auto started = os::spawn_detached(os::tool_path("/bin/bash"), {script_path},
                                          os::environment_with_system_root());
        !started)
        return make_error(started.error().message());
    ZLOG_INFO(kTarget, "[root-update] Update script launched.");
    return {};
}

}  // namespace lumavane::platform::macos
