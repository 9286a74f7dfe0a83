// The host of a URL text, read the way the WHATWG URL standard reads it, as far as telling a
// host apart needs: no base URL, special schemes' domains percent-decoded and lower-cased
// (ASCII only; no IDNA mapping), IPv6 literals kept in brackets, IPv4 forms not normalised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zel_common::config::detail {

// None when the text does not parse as a URL or the URL has no host.
std::optional<std::string> url_host(std::string_view text);

}  // namespace zel_common::config::detail
