// Texts of operating-system errors as the IPC layer reports them.
#pragma once

#include <string>

namespace lumavane::ipc {

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The structured form with code, kind and message:
// Os { code: 2, kind: NotFound, message: "No such file or directory" }.
std::string os_error_structured(int error_number);

}  // namespace lumavane::ipc
