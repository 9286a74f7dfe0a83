// The client side of the local IPC that the active-session probe needs: connecting to a user's
// endpoint with a time-out, one framed `Data` out, one in, and the peer's identity. It stands
// in for the service core's IPC client (`ipc_connect_endpoint`, `IpcConnection`,
// `peer_executable_path`, `is_same_executable`) until that is wired in; the names match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ipc/data.hpp"
#include "zel_common/bytes_codec.hpp"
#include "zel_common/result.hpp"

namespace lumavane::updater::seam {

struct PeerIdentity {
    std::uint32_t uid = 0;
    std::int64_t pid = 0;
};

class IpcConnection {
public:
    explicit IpcConnection(int fd) : fd_(fd) {}
    IpcConnection(IpcConnection&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) { other.fd_ = -1; }
    IpcConnection& operator=(IpcConnection&&) = delete;
    ~IpcConnection();

    zel_common::Status send(const ipc::Data& data);
    // The next message; none at the end of the stream; an error on a read, frame or parse
    // failure and when `timeout_ms` passes.
    zel_common::Result<std::optional<ipc::Data>> next_timeout(std::uint64_t timeout_ms);
    // The peer's effective user ID and process ID.
    zel_common::Result<PeerIdentity> peer() const;

private:
    int fd_;
    zel_common::ByteBuffer buffer_;
    zel_common::FrameCodec codec_;
};

zel_common::Result<IpcConnection> ipc_connect_endpoint(const std::string& path, std::uint64_t timeout_ms);

zel_common::Result<std::string> peer_executable_path(std::int64_t pid);
bool is_same_executable(const std::string& a, const std::string& b);

}  // namespace lumavane::updater::seam
