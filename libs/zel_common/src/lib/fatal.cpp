/*
 * Logs the message at error level with the caller's source position, then aborts the process.
 */
#include "zel_common/fatal.hpp"

#include <cstdlib>

#include "zel_common/log.hpp"

namespace zel_common {

void fatal(std::string_view target, std::string_view what, const char* file, unsigned line) {
    log::write(log::Level::Error, target, file, line, what);
    std::abort();
}

}  // namespace zel_common
