#include "zel_common/tcp/framed_tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zel_common/deadline.hpp"

namespace zel_common {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One socket operation that may outlive the call that started it.
struct PendingOp {
    bool busy = false;  // started and not yet taken by a caller
    bool done = false;
    error_code ec;
    std::size_t n = 0;
    asio::steady_timer* waiter = nullptr;

    void complete(error_code e, std::size_t k) {
        ec = e;
        n = k;
        done = true;
        if (waiter) waiter->cancel();
    }
};

}  // namespace

// Shared with the handlers of operations in flight, so that they never touch a stream that was
// moved or dropped.
struct FramedTcpStream::IoState {
    Bytes read_chunk = Bytes(kBufferSize);
    PendingOp read;
    Bytes write_buffer;
    std::size_t write_offset = 0;
    PendingOp write;

    IoState() { write_buffer.reserve(kBufferSize); }
    std::size_t pending() const { return write_buffer.size() - write_offset; }
};

namespace {

// True when `op` finished before `deadline`. The caller keeps the state `op` lives in alive.
asio::awaitable<bool> wait_for(PendingOp& op, Clock::time_point deadline) {
    if (op.done) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    op.waiter = &timer;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    op.waiter = nullptr;
    co_return op.done;
}

}  // namespace

FramedTcpStream::FramedTcpStream(ByteStream connection, tcp::endpoint local_address)
    : connection_(std::move(connection)),
      io_(std::make_shared<IoState>()),
      local_address_(local_address) {
    read_buffer_.reserve_extra(kBufferSize);
}

FramedTcpStream::~FramedTcpStream() = default;

std::size_t FramedTcpStream::pending_write() const {
    return io_ ? io_->pending() : 0;
}

asio::awaitable<Status> FramedTcpStream::send(std::span<const std::uint8_t> payload) {
    if (!cipher_) co_return co_await send_raw_timeout(payload);
    // A sealed frame spends a sequence number, so it is sealed only once it is sure to be
    // buffered: a frame dropped after sealing would leave the peer one number behind for good.
    if (payload.size() > FrameCodec::kMaxFrameLength - ChannelCipher::kTagSize)
        co_return make_error("Overflow");
    auto deadline = send_deadline();
    auto st = co_await make_room(deadline);
    if (!st) co_return st;
    Bytes sealed = cipher_->encrypt_frame(payload);
    co_return co_await buffer_and_flush(sealed, deadline);
}

asio::awaitable<Status> FramedTcpStream::flush(Clock::time_point deadline, bool all) {
    auto io = io_;
    for (;;) {
        if (io->write.busy) {
            if (!co_await wait_for(io->write, deadline)) co_return make_error(kDeadlineElapsed);
            io->write.busy = false;
            if (io->write.ec) co_return make_error(io->write.ec.message());
            if (io->write.n == 0) co_return make_error("failed to write frame to transport");
            io->write_offset += io->write.n;
            if (io->write_offset == io->write_buffer.size()) {
                io->write_buffer.clear();
                io->write_offset = 0;
            }
        }
        if (!all || io->pending() == 0) co_return Status{};
        io->write.busy = true;
        io->write.done = false;
        connection_.async_write_some(
            asio::buffer(io->write_buffer.data() + io->write_offset, io->pending()),
            [io](error_code ec, std::size_t n) { io->write.complete(ec, n); });
    }
}

asio::awaitable<Status> FramedTcpStream::send_raw_timeout(std::span<const std::uint8_t> bytes) {
    auto deadline = send_deadline();
    auto st = co_await make_room(deadline);
    if (!st) co_return st;
    co_return co_await buffer_and_flush(bytes, deadline);
}

Clock::time_point FramedTcpStream::send_deadline() const {
    return send_timeout_ms_ > 0 ? deadline_after(send_timeout_ms_) : Clock::time_point::max();
}

asio::awaitable<Status> FramedTcpStream::make_room(Clock::time_point deadline) {
    // A write left running by an earlier deadline must end before the buffer may change.
    auto st = co_await flush(deadline, io_->pending() >= kBufferSize);
    if (!st) co_return st;
    auto& io = *io_;
    if (io.write_offset > 0) {
        io.write_buffer.erase(
            io.write_buffer.begin(),
            io.write_buffer.begin() + static_cast<std::ptrdiff_t>(io.write_offset));
        io.write_offset = 0;
    }
    co_return Status{};
}

asio::awaitable<Status> FramedTcpStream::buffer_and_flush(std::span<const std::uint8_t> bytes,
                                                          Clock::time_point deadline) {
    auto encoded = codec_.encode(bytes, io_->write_buffer);
    if (!encoded) co_return make_error(encoded.error().message);
    co_return co_await flush(deadline, true);
}

asio::awaitable<Received> FramedTcpStream::next() {
    auto r = co_await receive(Clock::time_point::max());
    if (!r) co_return Received(std::nullopt);  // no deadline: cannot happen
    co_return std::move(*r);
}

asio::awaitable<std::optional<Received>> FramedTcpStream::next_before(Clock::time_point deadline) {
    co_return co_await receive(deadline);
}

asio::awaitable<std::optional<Received>> FramedTcpStream::receive(Clock::time_point deadline) {
    if (errored_) {
        errored_ = false;
        readable_ = false;
        co_return Received(std::nullopt);
    }
    auto io = io_;
    for (;;) {
        if (readable_) {
            auto r = eof_seen_ ? codec_.decode_eof(read_buffer_) : codec_.decode(read_buffer_);
            if (!r) {
                errored_ = true;
                co_return Received(std::move(r).error());
            }
            if (r.value()) {
                Bytes frame = std::move(*r.value());
                if (cipher_) {
                    auto opened = cipher_->decrypt_frame(frame);
                    if (!opened) co_return Received(std::move(opened).error());
                }
                co_return Received(std::optional<Bytes>(std::move(frame)));
            }
            readable_ = false;
            if (eof_seen_) co_return Received(std::nullopt);
        }
        error_code ec;
        std::size_t n = 0;
        // Once the socket reported its end or an error, a read can only give 0 bytes, and Asio
        // would wait for readiness that never comes.
        if (!input_closed_) {
            if (!io->read.busy) {
                io->read.busy = true;
                io->read.done = false;
                connection_.async_read_some(
                    asio::buffer(io->read_chunk),
                    [io](error_code ec, std::size_t n) { io->read.complete(ec, n); });
            }
            if (!co_await wait_for(io->read, deadline)) co_return std::nullopt;
            io->read.busy = false;
            ec = io->read.ec;
            n = io->read.n;
            if (ec || n == 0) input_closed_ = true;
        }
        if (ec && ec != asio::error::eof) {
            errored_ = true;
            co_return Received(IoError{IoErrorKind::Other, ec.message()});
        }
        if (n == 0) {
            if (eof_seen_) co_return Received(std::nullopt);
            eof_seen_ = true;
        } else {
            read_buffer_.append(std::span<const std::uint8_t>(io->read_chunk.data(), n));
            eof_seen_ = false;
        }
        readable_ = true;
    }
}

}  // namespace zel_common
