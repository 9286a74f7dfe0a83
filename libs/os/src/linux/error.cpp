/*
 * Turns system error numbers into text in three forms: the plain message, the message with its
 * number, and a structured form with a kind name. Both longer forms are built on the plain
 * message, which comes from a small C helper that fills a caller's buffer.
 */
#include "os/error.hpp"

#include <cerrno>
#include <cstddef>
#include <string_view>

// Declared by hand, so it must be kept in step with the C definition: the linker does not compare
// parameter types.
extern "C" int os_error_message_into(int number, char* buffer, std::size_t size);

namespace os {
namespace {

// The kind names of the structured form.
std::string_view error_kind(int number) {
    switch (number) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case ECONNREFUSED:
            return "ConnectionRefused";
        case ECONNRESET:
            return "ConnectionReset";
        case ECONNABORTED:
            return "ConnectionAborted";
        case ENOTCONN:
            return "NotConnected";
        case EADDRINUSE:
            return "AddrInUse";
        case EADDRNOTAVAIL:
            return "AddrNotAvailable";
        case EPIPE:
            return "BrokenPipe";
        case EEXIST:
            return "AlreadyExists";
        // EWOULDBLOCK has the same value on Linux, so this case covers both; a second label would
        // not compile.
        case EAGAIN:
            return "WouldBlock";
        case ENOTDIR:
            return "NotADirectory";
        case EISDIR:
            return "IsADirectory";
        case ENOTEMPTY:
            return "DirectoryNotEmpty";
        case EROFS:
            return "ReadOnlyFilesystem";
        case ELOOP:
            return "FilesystemLoop";
        case EINVAL:
            return "InvalidInput";
        case ETIMEDOUT:
            return "TimedOut";
        case EINTR:
            return "Interrupted";
        case ENOSPC:
            return "StorageFull";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case ENOMEM:
            return "OutOfMemory";
        default:
            return "Uncategorized";
    }
}

}  // namespace

std::string error_message(int number) {
    // Zeroed so that an empty first byte reliably means no message was written, which selects the
    // fallback text.
    char buffer[256] = {};
    // An unknown number fails with EINVAL but still leaves "Unknown error N" in the buffer.
    if (os_error_message_into(number, buffer, sizeof buffer) != 0 && buffer[0] == '\0')
        return "Unknown error " + std::to_string(number);
    return buffer;
}

// For ENOENT, number 2, this gives "No such file or directory (os error 2)".
std::string error_text(int number) {
    return error_message(number) + " (os error " + std::to_string(number) + ")";
}

// ENOENT becomes: Os { code: 2, kind: NotFound, message: "No such file or directory" }. The
// message is inserted without escaping.
std::string error_structured(int number) {
    std::string out = "Os { code: " + std::to_string(number) + ", kind: ";
    out += error_kind(number);
    out += ", message: \"" + error_message(number) + "\" }";
    return out;
}

// Call it straight after the failing call, because any library call in between may overwrite
// errno.
SysError last_error() {
    return SysError{errno};
}

}  // namespace os
