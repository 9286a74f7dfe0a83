// The root update script, filled for one update.
#pragma once

#include <string>

#include "zel_common/result.hpp"

namespace lumavane::platform::macos {

struct UpdateScriptParams {
    std::string app;
    std::string app_path;
    std::string tmp;
    std::string staged_app;
    std::string daemon_plist;
    std::string agent_plist;
    std::string daemon_label;
    std::string agent_label;
    std::string daemon_plist_backup;
    std::string agent_plist_backup;
    std::string gui_uids;  // decimal, single spaces
};

// The helper that swaps the installed and the staged bundle in one atomic step.
inline constexpr const char* kSwapTool =
    "/Library/PrivilegedHelperTools/com.quillet.lumavane.pathswap";

// The script text; fails when a value that the script uses unquoted or inside single quotes
// (the system root, the tool directory, the signing requirement) holds an unsafe character.
zel_common::Result<std::string> fill_update_script(const UpdateScriptParams& params);

// Test seam: the script's one-second step and two-second settling wait, in milliseconds.
void set_update_script_waits_for_test(int step_ms, int settle_ms);

}  // namespace lumavane::platform::macos
