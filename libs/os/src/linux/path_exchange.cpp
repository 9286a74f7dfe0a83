/*
 * Swaps what two paths name in one atomic step; both must already exist.
 */
#include "os/path_exchange.hpp"

#include <fcntl.h>
#include <stdio.h>

namespace os {

SysStatus exchange_paths(const std::string& a, const std::string& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return last_error();
    return {};
}

}  // namespace os
