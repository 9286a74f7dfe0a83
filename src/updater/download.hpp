// Fetching the release disk image over HTTPS.
#pragma once

#include <string>

#include "zel_common/result.hpp"

namespace lumavane::updater {

// get_strict_https_client for `url`, then download_update_dmg into `dmg_path` inside `dir`.
zel_common::Status fetch_update_dmg(const std::string& url, const std::string& dir, const std::string& dmg_path);

}  // namespace lumavane::updater
