#include "updater/download.hpp"

namespace lumavane::updater {

// Until the HTTP client is wired in nothing can be fetched.
zel_common::Status fetch_update_dmg(const std::string&, const std::string&, const std::string&) {
    return zel_common::make_error("[root-update] HTTP client unavailable");
}

}  // namespace lumavane::updater
