// Configuration reads and writes the handler needs that the configuration store does not offer
// yet (the rendezvous-server list, the one-time password). Each follows the store's own rules
// and moves into it once the store carries it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zel_common/config/records.hpp"

namespace lumavane::ipc::config_seam {

// The one custom server when set; else, with a serial above 3, the "rendezvous-servers" option's
// entries holding a "."; else the built-in default host.
std::vector<std::string> rendezvous_servers();
// The server to use, with the default port 21116 when it carries none.
std::string rendezvous_server();

std::string one_time_password();
void refresh_one_time_password();

}  // namespace lumavane::ipc::config_seam
