// The outside hosts and release facts of the update road, set here for the whole build. Tests
// replace them in process (loopback hosts, their own signing team); nothing in the environment
// does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace lumavane::build_settings {

// The version running here, compared with the version service's answer.
inline constexpr const char* kProductVersion = "1.5.0";

// The longest release URL and release version (its last path segment) the updater takes from
// the version service, in bytes; longer ones are refused before anything logs them.
inline constexpr std::size_t kMaxReleaseUrlBytes = 2048;
inline constexpr std::size_t kMaxReleaseVersionBytes = 256;
// The largest version reply read, decoded; a longer one fails the check.
inline constexpr std::size_t kMaxVersionReplyBytes = std::size_t{1} << 20;

struct UpdateHosts {
    // Host (optionally ":port") of the version service; "https://" + it + "/version/latest".
    std::string version_host = "api.lumavane.com";
    // The code-hosting host whose release area the download allow-list admits.
    std::string code_hosting_host = "code.lumavane.com";
    // The signing team that every downloaded bundle's code signature must name.
    std::string signing_team = "QLV5MA7E2N";
};

UpdateHosts update_hosts();
void set_update_hosts(UpdateHosts hosts);  // tests

// What the update road allows a release host, so that none can fill the disk or hold the
// update thread. Tests set small values.
struct UpdateLimits {
    // The largest disk image downloaded, in bytes: well above a real release image (tens of
    // MiB; this build's test images with unstripped sanitizer binaries reach about 460 MiB).
    // A larger one is stopped and what was written removed.
    std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
    // The floor rate of the download over its whole length: after the grace period it must
    // have received at least this many bytes for each further second (0: no floor).
    std::uint64_t min_download_bytes_per_second = 64 << 10;
    std::chrono::milliseconds download_grace{60'000};
    // The whole version check, every attempt included.
    std::chrono::milliseconds version_check_deadline{60'000};
};

UpdateLimits update_limits();
void set_update_limits(UpdateLimits limits);  // tests

// The designated requirement a staged bundle is verified against.
std::string code_signing_requirement();

}  // namespace lumavane::build_settings
