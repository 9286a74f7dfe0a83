// Extra trust anchors for either TLS kind, on top of what it trusts by default (the built-in
// anchors and the system roots for BuiltinTls, the system trust store for PlatformTls). Tests
// add their own certificate authority here instead of touching a system trust store.
#pragma once

#include <string>

#include "zel_common/tls/tls_type.hpp"

namespace zel_common::tls {

// PEM text of one or more certificates; empty removes them.
void set_extra_trust_anchors(TlsType kind, std::string pem);
std::string extra_trust_anchors(TlsType kind);

}  // namespace zel_common::tls
