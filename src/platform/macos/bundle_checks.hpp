// The checks a staged application bundle passes before the root update script may install
// it, and the backup of the installed plists that the script restores on a rollback.
#pragma once

#include <optional>
#include <string>

#include "zel_common/result.hpp"

namespace lumavane::platform::macos {

// Accepts regular files and directories; symbolic links only inside a ".framework" directory
// and resolving inside it; nothing else.
zel_common::Status validate_update_bundle(const std::string& path,
                                          const std::optional<std::string>& framework_root);

// Owner root, no group or world write, no set-user-ID or set-group-ID bit, links untouched.
zel_common::Status harden_staged_bundle(const std::string& path);

// `codesign --verify --deep --strict` against the product's designated requirement.
zel_common::Status verify_bundle_signature(const std::string& path);

// Requires the installed plist to be a regular file and copies it to `backup_path`.
zel_common::Status check_installed_plists(const std::string& plist_path,
                                          const std::string& backup_path);

}  // namespace lumavane::platform::macos
