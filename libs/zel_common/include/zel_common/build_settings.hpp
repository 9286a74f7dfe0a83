// The build's settings for everything outside this machine: the hosts the service reaches, the
// product's public domain, and the values a server of ours must share with this client (its
// signing key, the labels its signatures cover). One home for all of them, at the bottom of
// the tree so every layer can read them. Tests replace the update and probe hosts in process;
// nothing in the environment replaces any of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zel_common::build_settings {

// The version running here, compared with the version service's answer.
inline constexpr const char* kProductVersion = "1.5.0";

// The longest release URL and release version (its last path segment) the updater takes from
// the version service, in bytes; longer ones are refused before anything logs them.
inline constexpr std::size_t kMaxReleaseUrlBytes = 2048;
inline constexpr std::size_t kMaxReleaseVersionBytes = 256;
// The largest version reply read, decoded; a longer one fails the check.
inline constexpr std::size_t kMaxVersionReplyBytes = std::size_t{1} << 20;

// The rendezvous server used when nothing else names one (the default port is added).
inline constexpr std::string_view kBuiltinRendezvousHost = "rs-ny.lumavane.com";
// The API server used when neither "api-server" nor a custom rendezvous server names one; taken
// as it stands, scheme and port included.
inline constexpr std::string_view kBuiltinApiServer = "http://rs-ny.lumavane.com:21114";
// The public STUN servers of the built-in ICE server entry, host and port, in this order of
// ports: 3478, 19302, 3478, 443.
inline constexpr std::string_view kBuiltinStunServers[4] = {
    "stun.lumavane.com:3478", "stun1.lumavane.com:19302", "stun2.lumavane.com:3478",
    "stun3.lumavane.com:443"};
// The domain of the product's public servers (and their sub-domains).
inline constexpr std::string_view kPublicServerDomain = "lumavane.com";
// The public wildcard DNS service's domain, under which "<address>.<domain>" answers with that
// address (and, behind a network's DNS64, with its IPv6 form as well).
inline constexpr std::string_view kWildcardDnsDomain = "sslip.io";

// The rendezvous server's Ed25519 public key, standard Base64 of its 32 bytes, used whenever
// the "key" option is empty.
inline constexpr std::string_view kBuiltinServerPublicKey =
    "Q1k4S3ufGMIUgiOUIPD3WsMTCRDEU9OmfzQgAC03ljs=";
// The 11 bytes that open the content of the server's signed key-exchange parameters.
inline constexpr std::string_view kKeyExchangeParamsLabel = "lumavane-kx";

// The switch-sides grant's domain labels, each ending in one zero byte: the verifier label
// hashed before the code's hash (22 bytes), and the signing label that opens the signed
// message (13 bytes). The API server checks grants with the same values.
inline constexpr std::string_view kSwitchGrantVerifierLabel{"switch-grant-verifier\0", 22};
inline constexpr std::string_view kSwitchGrantSigningLabel{"switch-grant\0", 13};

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

// The hosts the network probes reach. Tests point them at loopback.
struct ProbeHosts {
    // A public IPv6 address the IPv6 probe asks the system for a route to (UDP port 53):
    // connecting a UDP socket picks the source address and sends nothing. A root name server's
    // address, public and long-lived.
    std::string ipv6_route_target = "2001:503:ba3e::2:30";
    // The STUN servers the IPv6 probe races, "stun:" + host + ":" + port, in the order that
    // breaks ties.
    std::vector<std::string> stun_servers = {
        "stun:stun1.lumavane.com:3478", "stun:stun2.lumavane.com:19302",
        "stun:stun3.lumavane.com:3478", "stun:stun4.lumavane.com:443"};
};

ProbeHosts probe_hosts();
void set_probe_hosts(ProbeHosts hosts);  // tests

// The designated requirement a staged bundle is verified against.
std::string code_signing_requirement();

}  // namespace zel_common::build_settings
