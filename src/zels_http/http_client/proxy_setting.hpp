// The proxy setting the HTTP clients honour (Config::socks), behind a seam tests can replace.
#pragma once

#include <functional>
#include <optional>

#include "zel_common/config/records.hpp"

namespace lumavane::zels_http {

using ProxySettingSource = std::function<std::optional<zel_common::config::Socks5Server>()>;

std::optional<zel_common::config::Socks5Server> proxy_setting();
// Replaces the source; an empty function restores Config::socks.
void set_proxy_setting_source(ProxySettingSource source);

}  // namespace lumavane::zels_http
