// Swapping two paths in one atomic step, so that neither is ever missing, not even when the
// process dies or the power fails half-way: renamex_np with RENAME_SWAP on macOS,
// renameat2 with RENAME_EXCHANGE on this build. Both paths must exist on one file system.
#pragma once

#include <string>

#include "os/error.hpp"

namespace os {

// `a` and `b` trade places; on failure nothing has moved.
SysStatus exchange_paths(const std::string& a, const std::string& b);

}  // namespace os
