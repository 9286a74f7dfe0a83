// A failed system call as an Error: the system's message for its error number, alone
// ("Permission denied"), the form the update road and the plist writer report.
#pragma once

#include "os/error.hpp"
#include "zel_common/result.hpp"

namespace zel_common {

inline Error system_error(int number) {
    return Error(os::error_message(number));
}

}  // namespace zel_common
