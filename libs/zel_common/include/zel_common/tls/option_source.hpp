// Where the TLS layer reads its options ("allow-insecure-tls-fallback"): the configuration
// store's lookup by default; tests may replace it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zel_common::tls {

using OptionSource = std::function<std::string(std::string_view key)>;

// Replaces the lookup; an empty function restores the default.
void set_option_source(OptionSource source);

}  // namespace zel_common::tls
