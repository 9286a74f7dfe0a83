#include "common/version_check.hpp"

namespace lumavane::common {

// Until the HTTP client is wired in the version service cannot be asked.
zel_common::Status run_version_check_blocking() { return zel_common::make_error("HTTP client unavailable"); }

}  // namespace lumavane::common
