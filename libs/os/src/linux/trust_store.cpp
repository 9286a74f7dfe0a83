/*
 * Gives a fixed CA bundle path without checking that the file exists.
 */
#include "os/trust_store.hpp"

namespace os {

std::string system_trust_bundle_path() {
    return "/etc/ssl/certs/ca-certificates.crt";
}

}  // namespace os
