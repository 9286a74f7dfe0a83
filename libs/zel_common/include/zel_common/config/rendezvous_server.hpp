// The rendezvous server to use, the servers to probe, the latency table the probe fills and
// the product's public servers.
//
//   Config::rendezvous_server()    "custom-rendezvous-server", else the fastest probed server
//                                  (`Config2.rendezvous_server`), else the first listed; with
//                                  ":21116" appended when the text has no colon at all
//   Config::rendezvous_servers()   the custom server alone; else, with `serial` above 3, the
//                                  pieces of "rendezvous-servers" (split at ",") that hold a
//                                  "."; else the built-in default host. Never empty.
//   Config::clear_online_state()   empties the latency table
//   Config::record_latency(s, us)  records one probe result (-1: failed) and makes the server
//                                  with the smallest positive latency the stored choice
//   online_state()                 the largest latency recorded, 0 when none
//   is_public_server_host(text)    the host of a URL or host text is the public domain or one
//                                  of its sub-domains
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zel_common/config/process_store.hpp"

namespace zel_common::config {

// The port a rendezvous server text without one gets. The built-in server and the public
// domain are build settings (zel_common/build_settings.hpp).
inline constexpr std::string_view kRendezvousPort = "21116";

using LatencyTable = std::unordered_map<std::string, std::int64_t>;
inline LatencyTable empty_latency_table() {
    return {};
}
// Taken exclusively for every use, reads included.
inline constinit ProcessStore<LatencyTable> ONLINE_STATE{&empty_latency_table};

std::int64_t online_state();

bool is_public_server_host(std::string_view text);

}  // namespace zel_common::config
