// The WebSocket client on Boost.Beast over the type-erased byte stream. This is the only
// translation unit of the library that includes Beast.
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include "websocket/frame_guard.hpp"
#include "websocket/message_stream.hpp"
#include "zel_common/websocket/websocket_transport.hpp"

namespace zel_common {
namespace websocket {

// A connection keeps at most this much of a buffer between messages.
constexpr std::size_t kKeptBuffer = 2u << 20;

// The byte stream under Beast. The socket keeps Nagle's algorithm, which holds a short segment
// back while an earlier short one is unacknowledged; a frame written in pieces (its header,
// then its payload in write-buffer chunks) leaves short segments behind each piece, and each
// then waits for the peer's delayed acknowledgement. So every frame goes out in one write: the
// write buffer is sized to the frame, and the header and payload buffers Beast hands over,
// which the byte stream would write one per call, are gathered into one.
class GatheringStream {
  public:
    using executor_type = asio::any_io_executor;

    explicit GatheringStream(ByteStream inner) : inner_(std::move(inner)) {}
    GatheringStream(GatheringStream&&) noexcept = default;

    executor_type get_executor() { return inner_.get_executor(); }
    void close() { inner_.close(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return inner_.async_read_some(buffers, std::forward<Token>(token));
    }

    // Beast writes one operation at a time, so one gathering buffer serves them all.
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        std::size_t pieces = 0, total = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            ++pieces;
            total += b.size();
        }
        if (pieces <= 1) return inner_.async_write_some(buffers, std::forward<Token>(token));
        gathered_.resize(std::min(total, kMaxGathered));
        asio::buffer_copy(asio::buffer(gathered_), buffers);
        return inner_.async_write_some(asio::buffer(gathered_), std::forward<Token>(token));
    }

    // Called between writes: a large frame's buffer is not kept for the life of the connection.
    void release_large_buffer() {
        if (gathered_.capacity() > kKeptBuffer) std::vector<std::uint8_t>().swap(gathered_);
    }

  private:
    static constexpr std::size_t kMaxGathered = kMaxMessageSize + 14;  // with the longest header
    ByteStream inner_;
    std::vector<std::uint8_t> gathered_;
};

// How Beast closes the connection when a stage of its own fails.
void beast_close_socket(GatheringStream& stream) {
    stream.close();
}

// Beast closes the connection through these once a closing handshake is complete. The client
// has nothing to wait for then: the connection is simply closed.
void teardown(boost::beast::role_type, GatheringStream& stream, error_code& ec) {
    stream.close();
    ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, GatheringStream& stream, Handler&& handler) {
    stream.close();
    asio::post(stream.get_executor(), asio::append(std::forward<Handler>(handler), error_code()));
}

}  // namespace websocket

namespace websocket {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;

std::string describe(error_code ec) {
    if (ec == asio::error::eof || ec == http::error::end_of_stream)
        return "connection closed without a closing handshake";
    return ec.message();
}

// The opening request's fields in the order peers of this protocol send them.
void order_request_fields(ws::request_type& req) {
    auto take = [&req](http::field f) {
        std::string value(req[f]);
        req.erase(f);
        return value;
    };
    std::string host = take(http::field::host);
    std::string version = take(http::field::sec_websocket_version);
    std::string key = take(http::field::sec_websocket_key);
    take(http::field::connection);
    take(http::field::upgrade);
    req.insert(http::field::host, host);
    req.insert(http::field::connection, "Upgrade");
    req.insert(http::field::upgrade, "websocket");
    req.insert(http::field::sec_websocket_version, version);
    req.insert(http::field::sec_websocket_key, key);
}

class BeastStream final : public MessageStream {
  public:
    explicit BeastStream(ByteStream transport)
        : ws_(GatheringStream(guard_frames(std::move(transport)))),
          // Beast's own limit is the message limit; the buffer only needs room to see the end.
          read_buffer_(kMaxMessageSize + kWriteBufferSize) {
        ws_.read_message_max(kMaxMessageSize);
        ws_.write_buffer_bytes(kWriteBufferSize);
        ws_.auto_fragment(false);  // one frame per message
        ws_.binary(true);
        ws_.set_option(ws::stream_base::decorator(&order_request_fields));
    }

    asio::awaitable<base::Expected<void, HandshakeError>> handshake(std::string host,
                                                                    std::string target) {
        ws::response_type answer;
        auto [ec] =
            co_await ws_.async_handshake(answer, host, target, asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return base::Expected<void, HandshakeError>{};
        if (ec == ws::error::upgrade_declined) {
            std::string reason(answer.reason());
            if (reason.empty()) reason = std::string(http::obsolete_reason(answer.result()));
            co_return HandshakeError{
                fmt::format("the server answered the opening request with {} {}",
                            answer.result_int(), reason),
                answer.result_int()};
        }
        co_return HandshakeError{describe(ec), std::nullopt};
    }

    void async_read(ReadHandler handler) override {
        if (ended_) {
            asio::post(ws_.get_executor(),
                       [h = std::move(handler)]() mutable { h(ClientMessage{}); });
            return;
        }
        ws_.async_read(read_buffer_, [this, h = std::move(handler)](
                                         error_code ec, std::size_t) mutable { h(take_read(ec)); });
    }

    void async_write(Bytes message, WriteHandler handler) override {
        if (ended_ || write_failed_) {
            asio::post(ws_.get_executor(),
                       [h = std::move(handler)]() mutable { h(std::string(kAlreadyClosed)); });
            return;
        }
        write_buffer_ = std::move(message);
        // The whole frame in one write (see GatheringStream).
        ws_.write_buffer_bytes(std::max(kWriteBufferSize, write_buffer_.size()));
        ws_.async_write(asio::buffer(write_buffer_),
                        [this, h = std::move(handler)](error_code ec, std::size_t) mutable {
                            write_buffer_ = Bytes();
                            ws_.next_layer().release_large_buffer();
                            if (!ec) return h({});
                            write_failed_ = true;
                            if (first_error_.empty()) first_error_ = describe(ec);
                            h(ended_ ? std::string(kAlreadyClosed) : describe(ec));
                        });
    }

    bool ended() const override { return ended_ || write_failed_; }

    void close() override { ws_.next_layer().close(); }

  private:
    ClientMessage take_read(error_code ec) {
        ClientMessage m;
        if (!ec) {
            m.kind = ws_.got_binary() ? ClientMessage::Kind::Binary : ClientMessage::Kind::Text;
            auto data = read_buffer_.cdata();
            auto* first = static_cast<const std::uint8_t*>(data.data());
            m.payload.assign(first, first + data.size());
            read_buffer_.clear();
            // A large message's buffer is not kept for the life of the connection.
            if (read_buffer_.capacity() > kKeptBuffer) read_buffer_.shrink_to_fit();
            return m;
        }
        bool was_ended = ended_;
        ended_ = true;
        if (ec == ws::error::closed) {
            m.kind = was_ended ? ClientMessage::Kind::End : ClientMessage::Kind::Close;
            return m;
        }
        // Beast reports every operation after the first failure as aborted; the reader gets
        // the failure itself once.
        if (was_ended || (ec == asio::error::operation_aborted && first_error_.empty())) {
            m.kind = ClientMessage::Kind::End;
            return m;
        }
        m.kind = ClientMessage::Kind::Error;
        m.error = ec == asio::error::operation_aborted ? first_error_ : describe(ec);
        if (first_error_.empty()) first_error_ = m.error;
        return m;
    }

    ws::stream<GatheringStream, false> ws_;  // no compression offered
    beast::flat_buffer read_buffer_;
    Bytes write_buffer_;
    bool ended_ = false;
    bool write_failed_ = false;
    std::string first_error_;
};

}  // namespace

asio::awaitable<Handshake> client_handshake(ByteStream transport, std::string host,
                                            std::string target) {
    auto stream = std::make_unique<BeastStream>(std::move(transport));
    auto opened = co_await stream->handshake(std::move(host), std::move(target));
    if (!opened) {
        stream->close();
        co_return std::move(opened).error();
    }
    co_return std::unique_ptr<MessageStream>(std::move(stream));
}

}  // namespace websocket
}  // namespace zel_common
