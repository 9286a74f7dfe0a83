// The proxy setting: one optional Socks5Server from three sources, in this order: the forced
// "proxy-url"/"proxy-username"/"proxy-password" options, the stored `Config2.socks`, the
// default options. A forced proxy cannot be changed.
//
//   Config::socks()            the first present of forced, stored, default
//   Config::put_socks(setting) stores it unless forced, unchanged, or equal to the defaults
#pragma once

#include <optional>
#include <string_view>

#include "zel_common/config/records.hpp"

namespace zel_common::config {

// A proxy as soon as the map holds "proxy-url" (whatever its value); missing user name and
// password read as "".
std::optional<Socks5Server> socks_from_options(const OptionMap& map);

// True when DEFAULT_OPTIONS holds `key` with exactly `value`.
bool is_default_option_value(std::string_view key, std::string_view value);

}  // namespace zel_common::config
