// The setting vocabulary: the keys of the display, local, general and built-in families, each
// spelled as it is stored.
#pragma once

#include <span>
#include <string_view>

namespace lumavane::common {

std::span<const std::string_view> display_setting_keys();
std::span<const std::string_view> local_setting_keys();
std::span<const std::string_view> general_setting_keys();
std::span<const std::string_view> builtin_setting_keys();

}  // namespace lumavane::common
