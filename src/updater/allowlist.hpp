// The download allow-list: the root updater fetches disk images only from the product's
// release area on the code-hosting host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumavane::updater {

// Accepts exactly "https://<code-hosting host>/lumavane/lumavane/releases/download/<tag>/<file>"
// (judged after URL parsing resolves dot segments), with no user, port, query or fragment.
// An accepted URL is given back in the form that was judged, dot segments resolved: that is
// the URL to request, never the raw text.
std::optional<std::string> allowlisted_download_url(std::string_view url);

// True when `name` can serve as a bare file name: non-empty, no "/", "\" or ":", not "." or "..".
bool is_plain_file_name(std::string_view name);

}  // namespace lumavane::updater
