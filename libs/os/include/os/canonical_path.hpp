// Canonical file paths: absolute, with every symbolic link resolved.
#pragma once

#include <string>

#include "os/error.hpp"

namespace os {

// The canonical form of `path`, or the errno that resolving it failed with: what realpath
// gives, in one walk of the path when it is canonical already.
SysResult<std::string> canonical_path(const std::string& path);

}  // namespace os
