/*
 * Puts a TCP socket behind the ByteStreamImpl interface. Reads and writes map to the socket's own
 * "some" operations, so one call may move fewer bytes than the buffer holds, and the buffer must
 * stay valid until the handler runs.
 */
#include "zel_common/byte_stream.hpp"

#include <boost/asio/post.hpp>

namespace zel_common {
namespace {

class TcpImpl final : public ByteStreamImpl {
  public:
    explicit TcpImpl(asio::ip::tcp::socket s) : socket_(std::move(s)) {}
    asio::any_io_executor executor() override { return socket_.get_executor(); }
    void read_some(asio::mutable_buffer b, IoHandler h) override {
        socket_.async_read_some(b, std::move(h));
    }
    void write_some(asio::const_buffer b, IoHandler h) override {
        socket_.async_write_some(b, std::move(h));
    }
    void close() override {
        // A failed shutdown, as on an unconnected socket, must not stop the close.
        error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

  private:
    asio::ip::tcp::socket socket_;
};

}  // namespace

ByteStream ByteStream::from_tcp(asio::ip::tcp::socket socket) {
    return ByteStream(std::make_unique<TcpImpl>(std::move(socket)));
}

}  // namespace zel_common
