// Canonical file paths: absolute, with every symbolic link resolved.
#pragma once

#include <string>
#include <utility>

#include "os/error.hpp"

namespace os {

// The canonical form of `path`, or the errno that resolving it failed with: what realpath
// gives, in one walk of the path when it is canonical already.
SysResult<std::string> canonical_path(const std::string& path);

// `canonical_path` of two paths at once, each answer the one it gives alone. Two paths that
// are one text are resolved once; two plain paths in one directory are confirmed by one walk
// of `second` that refuses every link and a look at the other's last component, which must
// not be a link either.
std::pair<SysResult<std::string>, SysResult<std::string>> canonical_paths(
    const std::string& first, const std::string& second);

}  // namespace os
