// Option lookup for the TLS layer: Config::option, unless a test replaced the source.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zel_common::tls {

std::string option_value(std::string_view key);

}  // namespace zel_common::tls
