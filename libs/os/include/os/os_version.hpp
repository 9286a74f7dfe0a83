// The operating system's product version ("kern.osproductversion" on macOS).
#pragma once

#include <string>

namespace os {

// The version text, up to its first NUL byte; empty when it cannot be read or is not UTF-8.
std::string os_product_version();

}  // namespace os
