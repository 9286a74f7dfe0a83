// A broken invariant (a poisoned lock, a failed one-time initialisation) ends the process
// through here, after logging what broke.
#pragma once

#include <string_view>

namespace zel_common {

[[noreturn]] void fatal(std::string_view target, std::string_view what,
                        const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());

}  // namespace zel_common
