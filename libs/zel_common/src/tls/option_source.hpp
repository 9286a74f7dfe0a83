// Option lookup for the TLS and HTTP layers. Until the configuration store's lookup is linked
// in, options come from a replaceable source (tests set it); absent options read as "".
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zel_common::tls {

std::string option_value(std::string_view key);

}  // namespace zel_common::tls
