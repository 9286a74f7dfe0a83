// One owned, type-erased bidirectional byte stream: plain TCP, either TLS kind, a proxy tunnel,
// or any of these layered on another. It meets Asio's AsyncReadStream and AsyncWriteStream,
// so the HTTP layer and the TLS layers take it without knowing what lies below.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>

namespace zel_common {

namespace asio = boost::asio;
using boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

class ByteStreamImpl {
  public:
    virtual ~ByteStreamImpl() = default;
    virtual asio::any_io_executor executor() = 0;
    // An empty buffer completes at once with 0 bytes.
    virtual void read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void write_some(asio::const_buffer buffer, IoHandler handler) = 0;
    // Closes the transport underneath: every pending operation completes with an error.
    virtual void close() = 0;
};

class ByteStream {
  public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = ByteStream;  // for TLS layers stacked on top

    ByteStream() = default;
    explicit ByteStream(std::unique_ptr<ByteStreamImpl> impl) : impl_(std::move(impl)) {}
    ByteStream(ByteStream&&) noexcept = default;
    ByteStream& operator=(ByteStream&&) noexcept = default;

    static ByteStream from_tcp(asio::ip::tcp::socket socket);

    explicit operator bool() const { return impl_ != nullptr; }
    ByteStream& lowest_layer() { return *this; }
    executor_type get_executor() { return impl_->executor(); }
    void close() {
        if (impl_) impl_->close();
    }
    // The layer a deadline closes. Valid while this stream's layers live; the run times that
    // use it are single-threaded, so a watchdog and the operation it guards never race.
    ByteStreamImpl* layer() const { return impl_.get(); }

    // Buffer sequences may begin with empty buffers; the first non-empty one is used.
    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, ByteStreamImpl* impl, asio::mutable_buffer b) {
                impl->read_some(b, IoHandler(std::move(handler)));
            },
            token, impl_.get(), first_nonempty<asio::mutable_buffer>(buffers));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, ByteStreamImpl* impl, asio::const_buffer b) {
                impl->write_some(b, IoHandler(std::move(handler)));
            },
            token, impl_.get(), first_nonempty<asio::const_buffer>(buffers));
    }

  private:
    template <class Buffer, class Sequence>
    static Buffer first_nonempty(const Sequence& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            Buffer b(*it);
            if (b.size() != 0) return b;
        }
        return Buffer();
    }

    std::unique_ptr<ByteStreamImpl> impl_;
};

}  // namespace zel_common
