#include "platform/macos/update_script.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "os/system_paths.hpp"
#include "os/tools.hpp"
#include "platform/macos/embedded_resources.hpp"
#include "zel_common/build_settings.hpp"

namespace lumavane::platform::macos {
namespace {

bool safe_path(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    });
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

std::atomic<int> g_step_ms{1000};
std::atomic<int> g_settle_ms{2000};

std::string seconds_text(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) : fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

}  // namespace

void set_update_script_waits_for_test(int step_ms, int settle_ms) {
    g_step_ms = step_ms;
    g_settle_ms = settle_ms;
}

zel_common::Result<std::string> fill_update_script(const UpdateScriptParams& p) {
    std::string environment = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    if (!os::standins().empty()) {
        std::string tools = os::tools_dir();
        if (!safe_path(tools)) return zel_common::make_error("[root-update] unsafe tool directory: " + tools);
        environment = "PATH=" + tools + ":/usr/bin:/bin:/usr/sbin:/sbin";
    }
    environment += "\nexport PATH";
    if (std::string root = os::system_root(); !root.empty()) {
        if (!safe_path(root)) return zel_common::make_error("[root-update] unsafe system root: " + root);
        environment += "\nLUMAVANE_SYSTEM_ROOT=" + root + "\nexport LUMAVANE_SYSTEM_ROOT";
    }
    const std::string swap_tool = os::tool_path(kSwapTool);
    if (!safe_path(swap_tool))
        return zel_common::make_error("[root-update] unsafe tool directory: " + swap_tool);
    std::string requirement = zel_common::build_settings::code_signing_requirement();
    if (requirement.find_first_of("'\\$`") != std::string::npos || requirement.find('\\') != std::string::npos ||
        requirement.find('"') == std::string::npos)
        return zel_common::make_error("[root-update] unsafe code signing requirement");
    // The requirement is quoted inside the script with double quotes: escape its own.
    requirement = replace_all(requirement, "\"", "\\\"");

    const std::vector<std::pair<std::string, std::string>> values{
        {"{{ENVIRONMENT}}", environment},
        {"{{AGENT_PLIST_BACKUP}}", p.agent_plist_backup},
        {"{{DAEMON_PLIST_BACKUP}}", p.daemon_plist_backup},
        {"{{AGENT_PLIST}}", p.agent_plist},
        {"{{DAEMON_PLIST}}", p.daemon_plist},
        {"{{AGENT_LABEL}}", p.agent_label},
        {"{{DAEMON_LABEL}}", p.daemon_label},
        {"{{GUI_UIDS}}", p.gui_uids},
        {"{{APP_PATH}}", p.app_path},
        {"{{STAGED_APP}}", p.staged_app},
        {"{{TMP}}", p.tmp},
        {"{{APP}}", p.app},
        {"{{FAILURE_MARKER}}", os::system_path("/var/root/.lumavaneupdate_failed")},
        {"{{REQUIREMENT}}", requirement},
        {"{{SWAP_TOOL}}", swap_tool},
        {"{{STEP_SECONDS}}", seconds_text(g_step_ms.load())},
        {"{{SETTLE_SECONDS}}", seconds_text(g_settle_ms.load())},
    };
    std::string text(update_script_template());
    if (text.empty()) return zel_common::make_error("[root-update] update script not found in embedded resources");
    for (const auto& [key, value] : values) text = replace_all(std::move(text), key, value);
    return text;
}

}  // namespace lumavane::platform::macos
