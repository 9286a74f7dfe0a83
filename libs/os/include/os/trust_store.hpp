// The system's trusted root certificates.
#pragma once

#include <string>

namespace os {

// A PEM bundle file holding the system's trusted roots (Linux: Debian's ca-certificates).
std::string system_trust_bundle_path();

}  // namespace os
