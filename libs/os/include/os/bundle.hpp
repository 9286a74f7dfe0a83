// The running application bundle, as the object runtime reports it (NSBundle mainBundle).
#pragma once

#include <optional>
#include <string>

namespace os {

// The bundle identifier of the main bundle; none when the process does not run inside an
// application bundle (always, on this build, unless a test sets one).
std::optional<std::string> main_bundle_identifier();

// Replaces the answer above for this process (tests).
void set_main_bundle_identifier(std::optional<std::string> identifier);

}  // namespace os
