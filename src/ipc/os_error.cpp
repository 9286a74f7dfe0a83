/*
 * Turns an errno value into text, either by handing it to os::errno_text or by joining the code, a
 * kind name from a fixed table and the system's message, so a code outside the table still shows
 * its number and message.
 */
#include "ipc/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "os/process.hpp"

namespace lumavane::ipc {
namespace {

const char* error_kind(int e) {
    switch (e) {
        case ENOENT:
            return "NotFound";
        // Both permission codes share one kind, so the number in the structured text tells them
        // apart.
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
        // On Linux EWOULDBLOCK has this same value, so adding a case for it would not compile.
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
        case EMFILE:
        case ENFILE:
            return "Uncategorized";
        case ENOMEM:
            return "OutOfMemory";
        default:
            return "Uncategorized";
    }
}

}  // namespace

std::string os_error_text(int error_number) {
    return os::errno_text(error_number);
}

std::string os_error_structured(int error_number) {
    char buf[256];
    // The GNU strerror_r returns the message's address, which need not be buf, so the returned
    // pointer is the one to print.
    const char* message = ::strerror_r(error_number, buf, sizeof buf);
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", error_number,
                       error_kind(error_number), message);
}

}  // namespace lumavane::ipc
