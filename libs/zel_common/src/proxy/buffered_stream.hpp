// The buffer layer of HTTP and HTTPS proxy tunnels: an 8192-byte read buffer from which the
// CONNECT response is taken line by line, so that no byte after it is lost to the handshake.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "zel_common/byte_stream.hpp"

namespace zel_common::proxy {

inline constexpr std::size_t kTunnelBufferSize = 8192;

class BufferedStream final : public ByteStreamImpl {
  public:
    explicit BufferedStream(ByteStream next) : next_(std::move(next)) {}

    // Appends the bytes up to and including the next LF to `line`; 0 at the end of the stream.
    // Gives up (returning what it has) once `line` passes `limit`.
    boost::asio::awaitable<std::pair<error_code, std::size_t>> read_line(std::string& line,
                                                                         std::size_t limit);

    asio::any_io_executor executor() override { return next_.get_executor(); }
    void read_some(asio::mutable_buffer b, IoHandler h) override;
    void write_some(asio::const_buffer b, IoHandler h) override {
        next_.async_write_some(b, std::move(h));
    }
    void close() override { next_.close(); }
    ByteStream& next() { return next_; }

  private:
    ByteStream next_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
};

}  // namespace zel_common::proxy
