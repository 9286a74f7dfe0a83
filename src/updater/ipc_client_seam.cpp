/*
 * Connects to a local Unix socket, exchanges framed messages over it and identifies the process at
 * the other end. The socket does not block, so waiting is done with poll, and connecting and
 * receiving measure theirs against a deadline on the steady clock. IpcConnection owns the
 * descriptor, and its buffer keeps bytes received beyond the current frame for the next call. The
 * peer's process ID can be turned into an executable path, which is_same_executable can then
 * compare with another.
 */
#include "updater/ipc_client_seam.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace lumavane::updater::seam {
namespace {

using Clock = std::chrono::steady_clock;

zel_common::Error sys_error(int err) { return zel_common::make_error(std::strerror(err)); }

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, which makes poll return at once; a negative number would make it
    // wait without limit. Long waits are capped at INT_MAX so that the cast cannot overflow.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

}  // namespace

IpcConnection::~IpcConnection() {
    // A connection that was moved from holds -1, so the descriptor is closed only once.
    if (fd_ >= 0) ::close(fd_);
}

zel_common::Result<IpcConnection> ipc_connect_endpoint(const std::string& path, std::uint64_t timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The equal case is refused too, because the copy below needs one more byte for the closing
    // zero.
    if (path.size() >= sizeof addr.sun_path) return zel_common::make_error("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return sys_error(errno);
    // From here on the connection owns the descriptor, and every early return closes it.
    IpcConnection conn(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return sys_error(errno);
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready == 0) return zel_common::make_error("connect timed out");
        // For a connect in progress, poll reports only that the attempt has ended. SO_ERROR tells
        // whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        if (ready < 0) return sys_error(errno);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return sys_error(err);
    }
    return conn;
}

zel_common::Status IpcConnection::send(const ipc::Data& data) {
    zel_common::Bytes out;
    if (auto encoded = codec_.encode(ipc::write_data(data), out); !encoded)
        return zel_common::make_error(encoded.error().message);
    std::size_t off = 0;
    while (off < out.size()) {
        // The kernel may take only part of the frame: if 3000 of 5000 bytes go out, the next round
        // starts at byte 3000. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
        // signal that would end the process.
        ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The result of poll is not needed, since the next send shows whether there is room or
            // an error.
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) return sys_error(n == 0 ? EPIPE : errno);
        off += static_cast<std::size_t>(n);
    }
    return {};
}

zel_common::Result<std::optional<ipc::Data>> IpcConnection::next_timeout(std::uint64_t timeout_ms) {
    // The deadline is set once for the whole call, so a peer that sends a few bytes at a time
    // cannot extend it.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // Decoding comes before waiting because an earlier read may have brought more than one
        // frame. Polling first could time out with a whole message already in the buffer.
        auto frame = codec_.decode(buffer_);
        if (!frame) return zel_common::make_error(frame.error().message);
        if (*frame) {
            std::string text((*frame)->begin(), (*frame)->end());
            auto read = ipc::read_data(text);
            if (!read) return zel_common::make_error(read.error().to_string());
            return std::optional<ipc::Data>(std::move(read).value());
        }
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return sys_error(errno);
        if (ready == 0) return zel_common::make_error("deadline has elapsed");
        auto space = buffer_.prepare(4096);
        ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
        if (n < 0) {
            // Each prepare is followed by one commit, here of 0 bytes because nothing was
            // received.
            buffer_.commit(0);
            if (errno == EINTR || errno == EAGAIN) continue;
            return sys_error(errno);
        }
        buffer_.commit(static_cast<std::size_t>(n));
        if (n == 0) {
            auto last = codec_.decode_eof(buffer_);
            if (!last) return zel_common::make_error(last.error().message);
            // A stream that ends with no frame left is an empty value and not an error, so the
            // caller can tell a close from a failure.
            if (!*last) return std::optional<ipc::Data>();
        }
    }
}

zel_common::Result<PeerIdentity> IpcConnection::peer() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these values, so they do not depend on anything the peer writes in its
    // messages.
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return sys_error(errno);
    return PeerIdentity{static_cast<std::uint32_t>(cred.uid), static_cast<std::int64_t>(cred.pid)};
}

zel_common::Result<std::string> peer_executable_path(std::int64_t pid) {
    std::error_code ec;
    auto link = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) return zel_common::make_error(fmt::format("Failed to query peer process path from pid {}", pid));
    // This needs the file to exist at the path the link names, so a peer whose executable has been
    // deleted gives an error.
    auto canonical = std::filesystem::canonical(link, ec);
    if (ec)
        return zel_common::make_error(
            fmt::format("Failed to canonicalize peer executable path '{}': {}", link.string(), ec.message()));
    return canonical.string();
}

bool is_same_executable(const std::string& a, const std::string& b) {
    if (std::filesystem::path(a) == std::filesystem::path(b)) return true;
    struct stat sa{}, sb{};
    // Device and inode together identify a file, so two paths joined by a symbolic or hard link
    // count as the same. If either file cannot be examined, the answer is false.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace lumavane::updater::seam
