// Errors of the operating system: an error number (errno) and the one place that turns it
// into text, safe to call from any thread.
#pragma once

#include <string>

#include "base/expected.hpp"

namespace os {

// The system's message for an error number: "No such file or directory".
std::string error_message(int number);

// The message with its number: "No such file or directory (os error 2)".
std::string error_text(int number);

// The number, its kind and its message:
// Os { code: 2, kind: NotFound, message: "No such file or directory" }.
std::string error_structured(int number);

// The error number of a failed call.
struct SysError {
    int number = 0;

    std::string message() const { return error_message(number); }
    std::string text() const { return error_text(number); }
    std::string structured() const { return error_structured(number); }
    bool operator==(const SysError&) const = default;
};

// The errno the call that just failed left behind.
SysError last_error();

template <class T>
using SysResult = base::Expected<T, SysError>;
using SysStatus = SysResult<void>;

}  // namespace os
