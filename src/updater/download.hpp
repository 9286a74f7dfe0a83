// Fetching the release disk image over HTTPS.
#pragma once

#include <memory>
#include <string>

#include "zel_common/result.hpp"
#include "zels_http/http_client/http_client.hpp"

namespace lumavane::updater {

// A blocking client for an https URL with the remembered (or the self-contained) TLS kind,
// never accepting invalid certificates, following redirects only to https URLs.
zel_common::Result<std::shared_ptr<zels_http::BlockingHttpClient>> get_strict_https_client(
    const std::string& url);

// Streams the answer to `download_url` into the new file `dmg_path`; removes `dir` on any
// failure after the request was answered. The final URL after redirects must pass the
// download allow-list as it stands. The image is asked for without content coding (a coded
// answer is refused) and may not exceed the build settings' download limit.
zel_common::Status download_update_dmg(const zels_http::BlockingHttpClient& client,
                                       const std::string& download_url, const std::string& dir,
                                       const std::string& dmg_path);

// get_strict_https_client for `url`, then download_update_dmg.
zel_common::Status fetch_update_dmg(const std::string& url, const std::string& dir,
                                    const std::string& dmg_path);

}  // namespace lumavane::updater
