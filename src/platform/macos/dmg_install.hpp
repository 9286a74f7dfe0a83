// Installing a downloaded release disk image as root: stage and check the bundle in a private
// temporary directory, then hand it to the detached root update script.
#pragma once

#include <optional>
#include <string>

#include "zel_common/result.hpp"

namespace lumavane::platform::macos {

// Non-empty, and only ASCII letters, digits, "-", "." and "_": safe in paths and the script.
bool safe_app_name(const std::string& name);

// Success means the update script was started, not that the update succeeded.
zel_common::Status install_update_from_dmg(const std::string& dmg_path, const std::string& expected_version);

// Mounts the image on a private mount directory, copies "<app>.app" out of it into `dest_dir`
// and always unmounts.
zel_common::Status attach_and_copy_dmg(const std::string& dmg_path, const std::string& dest_dir);

// Unmounts and removes the mount directory, ignoring every failure.
void detach_dmg(const std::string& mount_dir);

// Accepts regular files and directories; symbolic links only inside a ".framework" directory
// and resolving inside it; nothing else.
zel_common::Status validate_update_bundle(const std::string& path, const std::optional<std::string>& framework_root);

// Requires the installed plist to be a regular file and copies it to `backup_path`.
zel_common::Status check_installed_plists(const std::string& plist_path, const std::string& backup_path);

// Owner root, no group or world write, no set-user-ID or set-group-ID bit, links untouched.
zel_common::Status harden_staged_bundle(const std::string& path);

// `codesign --verify --deep --strict` against the product's designated requirement.
zel_common::Status verify_bundle_signature(const std::string& path);

// Test seam: the installer's pause before the last session checks (3 s).
void set_install_pause_for_test(int milliseconds);

}  // namespace lumavane::platform::macos
