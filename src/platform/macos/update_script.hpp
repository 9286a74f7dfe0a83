// The root update script, filled for one update.
#pragma once

#include <chrono>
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
    // The script's step between checks and its settling wait (shorter in tests).
    std::chrono::milliseconds step{1000};
    std::chrono::milliseconds settle{2000};
};

// The helper that swaps the installed and the staged bundle in one atomic step.
inline constexpr const char* kSwapTool =
    "/Library/PrivilegedHelperTools/com.quillet.lumavane.pathswap";

// The script text, every value in its single quotes; fails when the system root, the tool
// directory or the signing requirement holds an unsafe character.
zel_common::Result<std::string> fill_update_script(const UpdateScriptParams& params);

}  // namespace lumavane::platform::macos
