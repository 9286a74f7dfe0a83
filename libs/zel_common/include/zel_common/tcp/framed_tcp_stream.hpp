// One TCP connection (or a proxy tunnel, or TLS over one) carrying whole messages: each is
// sealed with the stream's channel cipher once a key is installed, and framed with the frame
// codec.
//
// A receive or send abandoned at a deadline leaves its socket operation running: what it reads
// lands in the read buffer and what it writes is taken off the write buffer, so a frame cut by
// a deadline is completed by the next call instead of being lost or torn. The stream is used by
// one task at a time on a single-threaded run time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zel_common/byte_stream.hpp"
#include "zel_common/bytes_codec.hpp"
#include "zel_common/io_error.hpp"
#include "zel_common/result.hpp"
#include "zel_common/tcp/channel_cipher.hpp"
#include "zel_common/tcp/tcp_socket.hpp"

namespace zel_common {

using boost::asio::ip::tcp;

// A frame, an I/O error, or nothing for the end of the stream.
using Received = IoResult<std::optional<Bytes>>;

class FramedTcpStream {
  public:
    static constexpr std::size_t kBufferSize = 8192;

    FramedTcpStream(ByteStream connection, tcp::endpoint local_address);
    FramedTcpStream(FramedTcpStream&&) noexcept = default;
    FramedTcpStream& operator=(FramedTcpStream&&) noexcept = default;
    ~FramedTcpStream();

    // Seals (when keyed) and sends one frame under the send time-out. A frame is sealed only once
    // it can be buffered, so a send that fails before that spends no sequence number.
    boost::asio::awaitable<Status> send(std::span<const std::uint8_t> payload);
    // Frames and sends the bytes as they are under the send time-out.
    boost::asio::awaitable<Status> send_raw_timeout(std::span<const std::uint8_t> bytes);

    boost::asio::awaitable<Received> next();
    // next(), or nothing at all when `deadline` passes first.
    boost::asio::awaitable<std::optional<Received>> next_before(
        std::chrono::steady_clock::time_point deadline);

    std::optional<ChannelCipher>& cipher() { return cipher_; }
    const std::optional<ChannelCipher>& cipher() const { return cipher_; }
    std::uint64_t send_timeout() const { return send_timeout_ms_; }
    void set_send_timeout(std::uint64_t ms) { send_timeout_ms_ = ms; }  // 0: no limit
    const tcp::endpoint& local_address() const { return local_address_; }
    FrameCodec& codec() { return codec_; }
    // Bytes framed but not yet taken by the socket.
    std::size_t pending_write() const;

  private:
    struct IoState;
    boost::asio::awaitable<std::optional<Received>> receive(
        std::chrono::steady_clock::time_point deadline);
    boost::asio::awaitable<Status> flush(std::chrono::steady_clock::time_point deadline, bool all);
    std::chrono::steady_clock::time_point send_deadline() const;
    // Waits until the write buffer may take another frame.
    boost::asio::awaitable<Status> make_room(std::chrono::steady_clock::time_point deadline);
    boost::asio::awaitable<Status> buffer_and_flush(std::span<const std::uint8_t> bytes,
                                                    std::chrono::steady_clock::time_point deadline);

    ByteStream connection_;
    std::shared_ptr<IoState> io_;
    FrameCodec codec_;
    ByteBuffer read_buffer_;
    bool eof_seen_ = false;
    bool readable_ = false;
    bool errored_ = false;
    bool input_closed_ = false;  // the socket gave its end or an error
    tcp::endpoint local_address_;
    std::optional<ChannelCipher> cipher_;
    std::uint64_t send_timeout_ms_ = 0;
};

// One connect attempt: a stream, none when the connect failed or timed out (the next address
// may take it), or the error of a connection whose local address could not be read.
boost::asio::awaitable<Result<std::optional<FramedTcpStream>>> try_tcp_direct(
    tcp::endpoint remote, std::optional<tcp::endpoint> local, std::uint64_t timeout_ms);

// A stream connected to `remote` within `timeout_ms`; "Failed to connect to {}" otherwise.
boost::asio::awaitable<Result<FramedTcpStream>> open_tcp_direct(tcp::endpoint remote,
                                                                std::optional<tcp::endpoint> local,
                                                                std::uint64_t timeout_ms);

}  // namespace zel_common
