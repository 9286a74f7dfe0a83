// The version check: posts this machine's description to the version service and keeps the
// URL of a newer release in PENDING_UPDATE_URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zel_common/result.hpp"

namespace lumavane::common {

struct VersionCheckRequest {
    std::string os = "macos";
    std::string os_version;
    std::string arch = "x86_64";
    std::vector<std::uint8_t> device_id;
    std::string typ = "lumavane-client";
};

// The request as the version service reads it (compact JSON, members in declaration order).
std::string write_version_check_request(const VersionCheckRequest& request);
// This machine's request: its OS product version and fingerprint.
VersionCheckRequest build_version_check_request();

// The `url` of a reply, in its object or its one-element array form ("" when absent).
zel_common::Result<std::string> parse_version_check_response(std::string_view body);

// Refuses a release URL or version past the updater's limits (build_settings), so that no
// server-chosen text of any size reaches the logs.
zel_common::Status check_release_url_length(const std::string& url);

// Acts on a reply's URL: a newer release is announced on the UI channel "main" and kept in
// PENDING_UPDATE_URL, anything else empties it.
void apply_version_check_reply(const std::string& url);

// PENDING_UPDATE_URL
std::string pending_update_url();
void set_pending_update_url(std::string url);

// One check on a run time of its own; an error carries the HTTP client's or the reader's text.
zel_common::Status run_version_check_blocking();

// "https://<version host>/version/latest".
std::string version_check_url();

}  // namespace lumavane::common
