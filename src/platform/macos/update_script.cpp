/*
 * Builds the text of the root update script by putting values into the embedded template's
 * placeholders. Values from the environment and the build are checked first, then everything goes
 * into one table, and a single pass copies the template and looks up each placeholder in that
 * table. Each value is escaped for single quotes as it is inserted, so the template has to supply
 * the surrounding quotes itself.
 */
#include "platform/macos/update_script.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string_view>
#include <utility>

#include "os/system_paths.hpp"
#include "os/tools.hpp"
#include "platform/macos/embedded_resources.hpp"
#include "platform/macos/install_paths.hpp"
#include "zel_common/build_settings.hpp"

namespace lumavane::platform::macos {
namespace {

// `from` must not be empty: an empty text is found at every position, and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Skips the inserted text, because `to` may contain `from`, as the escaped quote does;
        // searching it again would never finish.
        pos += to.size();
    }
    return text;
}

// A value for the script's single quotes: each quote closes them, adds itself escaped, and
// opens them again.
std::string single_quoted(const std::string& value) {
    // For example, it's becomes it'\''s.
    return replace_all(value, "'", "'\\''");
}

// "1", or "0.200" for a wait shorter than a second or not a whole number of seconds.
std::string seconds_text(std::chrono::milliseconds wait) {
    // 2000 gives "2" and 1500 gives "1.500"; the padding to three digits keeps 50 ms as "0.050"
    // and not "0.50".
    const auto ms = wait.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000)
                          : fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

}  // namespace

zel_common::Result<std::string> fill_update_script(const UpdateScriptParams& p) {
    // The script puts the tool directory first on its PATH and exports the system root, when
    // either is set.
    std::string tool_dir;
    if (!os::standins().empty()) {
        tool_dir = os::tools_dir();
        if (!safe_path(tool_dir))
            return zel_common::make_error("[root-update] unsafe tool directory: " + tool_dir);
    }
    const std::string root = os::system_root();
    if (!safe_path(root))
        return zel_common::make_error("[root-update] unsafe system root: " + root);
    const std::string swap_tool = os::tool_path(kSwapTool);
    if (!safe_path(swap_tool))
        return zel_common::make_error("[root-update] unsafe tool directory: " + swap_tool);
    std::string requirement = zel_common::build_settings::code_signing_requirement();
    // A text without a double quote is refused as well, so an empty requirement also fails here.
    if (requirement.find_first_of("'\\$`") != std::string::npos ||
        requirement.find('\\') != std::string::npos || requirement.find('"') == std::string::npos)
        return zel_common::make_error("[root-update] unsafe code signing requirement");

    // The keys include their braces, so {{APP}} cannot match the start of {{APP_PATH}} and the
    // order of the entries does not matter.
    const std::map<std::string_view, std::string> values{
        {"{{TOOL_DIR}}", tool_dir},
        {"{{SYSTEM_ROOT}}", root},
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
        {"{{STEP_SECONDS}}", seconds_text(p.step)},
        {"{{SETTLE_SECONDS}}", seconds_text(p.settle)},
    };
    std::string_view script = update_script_template();
    if (script.empty())
        return zel_common::make_error(
            "[root-update] update script not found in embedded resources");
    // One pass over the template: a value is never read again for placeholders of its own.
    std::string text;
    // With "a={{TMP}};" and the value /x, open is 2 and close is 7, the key is the 7 characters
    // from 2, and the copy goes on at 9, giving "a=/x;".
    for (std::size_t at = 0;;) {
        std::size_t open = script.find("{{", at);
        // When no placeholder is left, the count is larger than the rest of the template and
        // substr cuts it to the end, so the tail is copied before the return.
        text.append(script.substr(at, open - at));
        if (open == std::string_view::npos) return text;
        std::size_t close = script.find("}}", open);
        // An opening "{{" that is never closed takes the same error path as an unknown name.
        auto value = close == std::string_view::npos
                         ? values.end()
                         : values.find(script.substr(open, close + 2 - open));
        if (value == values.end())
            return zel_common::make_error("[root-update] update script has an unknown placeholder");
        text += single_quoted(value->second);
        at = close + 2;
    }
}

}  // namespace lumavane::platform::macos
