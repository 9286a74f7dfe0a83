// I/O errors of stream operations: a kind and a text ("Overflow", "Too big packet",
// "bytes remaining on stream", ...), and IoResult<T>, the value or such an error.
#pragma once

#include <string>

#include "base/expected.hpp"
#include "zel_common/result.hpp"

namespace zel_common {

enum class IoErrorKind { InvalidInput, InvalidData, UnexpectedEof, TimedOut, WriteZero, Other };

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    Error to_error() const { return Error(message); }
    bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = base::Expected<T, IoError>;
using IoStatus = IoResult<void>;

}  // namespace zel_common
