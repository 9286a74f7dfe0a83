// The outside hosts and release facts of the update road, set here for the whole build. Tests
// replace them in process (loopback hosts, their own signing team); nothing in the environment
// does.
#pragma once

#include <cstddef>
#include <string>

namespace lumavane::build_settings {

// The version running here, compared with the version service's answer.
inline constexpr const char* kProductVersion = "1.5.0";

// The longest release URL and release version (its last path segment) the updater takes from
// the version service, in bytes; longer ones are refused before anything logs them.
inline constexpr std::size_t kMaxReleaseUrlBytes = 2048;
inline constexpr std::size_t kMaxReleaseVersionBytes = 256;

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

// The designated requirement a staged bundle is verified against.
std::string code_signing_requirement();

}  // namespace lumavane::build_settings
