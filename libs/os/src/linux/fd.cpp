#include "os/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace os {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

SysStatus UniqueFd::close() {
    // The descriptor is gone whatever close() answers; retrying could close a reused number.
    if (::close(release()) != 0) return last_error();
    return {};
}

base::Expected<void, WriteError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WriteError{errno};
        if (n == 0) return WriteError{};
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace os
