// The downloaded release disk image: mounted on a private directory just long enough to copy
// the application bundle out of it.
#pragma once

#include <string>

#include "zel_common/result.hpp"

namespace lumavane::platform::macos {

// Mounts the image on a private mount directory, copies "<app>.app" out of it into `dest_dir`
// and always unmounts.
zel_common::Status attach_and_copy_dmg(const std::string& dmg_path, const std::string& dest_dir);

// Unmounts and removes the mount directory, ignoring every failure.
void detach_dmg(const std::string& mount_dir);

}  // namespace lumavane::platform::macos
