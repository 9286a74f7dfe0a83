// Running the macOS command-line tools that the installer and the updater use, and reading
// what they print, one way for all of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "os/command.hpp"
#include "zel_common/result.hpp"

namespace lumavane::platform::macos {

// Runs the tool named by its macOS path (through the tool table) with the system-root
// environment, and waits for it.
os::SysResult<os::CommandResult> run_tool(const char* macos_path,
                                          const std::vector<std::string>& args);

// `text` without ASCII white space at either end.
std::string trim(std::string_view text);

// The tool's standard error as text: invalid UTF-8 replaced, white space trimmed.
std::string error_output(const os::CommandResult& result);

// The failures of `make_private_dir` in the caller's words. Each text may hold one "{}": the
// tool's error output for `failed`, the decoding error for `not_utf8`.
struct PrivateDirErrors {
    std::string_view failed;  // mktemp exited with a failure; empty: its status is not examined
    std::string_view not_utf8;
    std::string_view empty;  // it printed nothing but white space
};

// A new private directory: the trimmed output of `/usr/bin/mktemp -d <name_template>`. When
// mktemp cannot be started, the failure is the system's error.
zel_common::Result<std::string> make_private_dir(std::string_view name_template,
                                                 const PrivateDirErrors& errors);

// Sets the directory's mode to 0700 (an interrupted call is repeated); fails with the system's
// error.
zel_common::Status restrict_to_owner(const std::string& dir);

}  // namespace lumavane::platform::macos
