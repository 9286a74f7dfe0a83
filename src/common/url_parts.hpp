// The parts of an API URL the rendezvous client shows and compares, as a URL parser writes
// them: the scheme and a special scheme's host in lower case, an IPv6 host in brackets, the
// scheme's default port dropped, an empty path of a special scheme written "/".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zel_common/result.hpp"

namespace lumavane::common {

struct UrlParts {
    std::string scheme;
    std::string host;  // empty when the URL has none
    std::optional<std::uint16_t> port;
    std::string path;  // percent-encoded, dot segments resolved
    std::optional<std::string> query;
};

// An absolute URL; the error names what is wrong ("relative URL without a base", "empty
// host", "invalid port number", "invalid URL").
zel_common::Result<UrlParts> parse_url_parts(std::string_view text);

// The host of a URL in lower case; none when the text does not parse or has no host.
std::optional<std::string> url_host_lower(std::string_view text);

}  // namespace lumavane::common
