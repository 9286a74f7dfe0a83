// One local IPC connection, server or client side: a connected Unix-domain stream socket
// carrying frames of the frame codec, each frame one JSON text of `Data`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "ipc/connection_poller.hpp"
#include "ipc/data.hpp"
#include "zel_common/bytes_codec.hpp"
#include "zel_common/io_error.hpp"

namespace lumavane::ipc {

using UnixSocket = boost::asio::local::stream_protocol::socket;

// What a receive yields: a message, none for a frame that is not a `Data` text, or an error
// ("reset by the peer" at the end of the stream).
using NextResult = zel_common::IoResult<std::optional<Data>>;

class IpcConnection {
  public:
    static constexpr std::size_t kBufferSize = 8192;
    // The most an idle connection keeps of its write buffer between sends.
    static constexpr std::size_t kIdleWriteSize = 512;

    // A connection whose socket waits in the run time (the client side).
    explicit IpcConnection(UnixSocket socket);
    // A connection whose socket waits in a server's poller.
    explicit IpcConnection(PolledSocket socket);
    IpcConnection(IpcConnection&&) = default;
    IpcConnection& operator=(IpcConnection&&) = default;

    // Sends one message as one frame and flushes it. Once a write has failed the connection is
    // broken: every later send returns that error without touching the socket.
    boost::asio::awaitable<zel_common::IoStatus> send(const Data& data);
    // `send` of a message whose JSON text is written already; `text` must outlive the wait.
    boost::asio::awaitable<zel_common::IoStatus> send_text(std::string_view text);
    // `send_text` without its coroutine, for a connection whose write buffer is empty
    // (`write_idle`): the status once the frame went or the write failed, none when the socket
    // took only part of it; the rest is then in the write buffer and `flush` sends it.
    std::optional<zel_common::IoStatus> send_text_now(std::string_view text);
    bool write_idle() const { return write_buffer_.empty(); }
    // Sends what the write buffer holds, waiting for room as needed.
    boost::asio::awaitable<zel_common::IoStatus> flush();
    // The error of the write that broke the connection, none while writes succeed.
    const std::optional<zel_common::IoError>& send_error() const { return send_error_; }

    // The next message; waits without limit.
    boost::asio::awaitable<NextResult> next();

    // `next` in two steps, for a caller that keeps the message in its own coroutine frame
    // (a task that returned the message would need room for it in a frame of its own): the
    // next frame as received, then the message it carries.
    using FrameResult = zel_common::IoResult<std::optional<zel_common::Bytes>>;
    boost::asio::awaitable<FrameResult> next_frame();
    static NextResult message_of(FrameResult frame);
    // `next_frame` when its outcome is there without waiting (a frame buffered or a read that
    // does not block): a caller that has just been woken for a readable socket gets its frame
    // without the wait's coroutine machinery. None when the socket must be waited for; then
    // `next_frame` goes on from there.
    std::optional<FrameResult> next_frame_now();

    // Waits until `next` may have something to work on: at once while a frame may be buffered
    // or the socket may hold bytes, otherwise until the socket is readable. A server waits here
    // between messages so that an idle connection keeps no reader state.
    boost::asio::awaitable<void> wait_idle();
    // `wait_idle` in two steps, for a caller that waits in its own frame (a coroutine of its
    // own would be one more frame to make and resume for every message): false when `next`
    // may have something to work on at once; true when the socket must be waited for with
    // `idle_wait`, whose error is left to the read that follows.
    bool idle_needs_wait();
    boost::asio::awaitable<std::tuple<boost::system::error_code>> idle_wait();
    // `idle_wait` for a connection that a server's poller may serve in its own hand-over while
    // the wait stays pending: `serve` is offered the readable socket first and the wait ends
    // only once it returns false (or the wait fails). A connection the run time waits for
    // ignores `serve`.
    boost::asio::awaitable<std::tuple<boost::system::error_code>> idle_wait(ServeReady serve,
                                                                            void* context);

    // `next` bounded by `limit_ms`; "deadline has elapsed" when nothing was ready in time. A
    // frame received in part stays buffered for the following call.
    boost::asio::awaitable<NextResult> next_timeout(std::uint64_t limit_ms);

    // The run time's socket of a connection made on it.
    UnixSocket& socket() { return std::get<UnixSocket>(socket_); }
    int native_handle() const { return native_handle_; }

  private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    boost::asio::awaitable<NextResult> next_until(Deadline deadline);
    // One frame, none at the end of the stream, or the read error.
    boost::asio::awaitable<FrameResult> read_frame(Deadline deadline);
    // `read_frame` up to the point where it would wait; none when it must.
    std::optional<FrameResult> frame_now(Deadline deadline);
    // A read's outcome (a byte count, 0 at the end of the stream, or the error) when one can be
    // had without waiting, none when the socket must be waited for first. `bounded`: the read
    // has a deadline, so the socket is tried even after a read that left it empty.
    std::optional<zel_common::IoResult<std::size_t>> read_now(bool bounded);
    // The wait before the next read: the error that ends the read (the deadline elapsed, the
    // wait failed), none when the socket is to be read again.
    boost::asio::awaitable<std::optional<zel_common::IoError>> wait_readable(Deadline deadline);
    // One non-blocking read into the read buffer; its byte count (0 on an error).
    std::size_t read_available(boost::system::error_code& ec);
    // One write of the buffered bytes: the flush's status when they all went or the write
    // failed, none when the socket is full and the rest must wait for room.
    std::optional<zel_common::IoStatus> flush_now();
    // Until the socket is readable or writable, wherever it waits; a read wait in the server's
    // poller with `serve` offers the readable socket to it first (see `idle_wait`).
    boost::asio::awaitable<std::tuple<boost::system::error_code>> wait(WaitFor what,
                                                                       ServeReady serve = nullptr,
                                                                       void* context = nullptr);

    std::variant<UnixSocket, PolledSocket> socket_;
    int native_handle_;
    zel_common::FrameCodec codec_;
    zel_common::ByteBuffer read_buffer_;
    zel_common::Bytes write_buffer_;
    bool eof_ = false;
    bool readable_ = false;
    bool errored_ = false;
    bool drained_ = false;  // the last read took less than it had room for, or found none
    // A read `wait_idle` made, handed to the next `read_now`.
    std::optional<std::pair<boost::system::error_code, std::size_t>> early_read_;
    std::optional<zel_common::IoError> send_error_;
};

// The error of a receive that saw the end of the stream.
inline constexpr const char* kResetByPeer = "reset by the peer";
// The error of a receive or connect that ran out of time.
inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";

}  // namespace lumavane::ipc
