// An in-memory byte stream for tests and fuzz targets: two connected ends behind ByteStream,
// no socket underneath. What one end writes the other reads. The test scripts what the code
// under test reads (`append`), how much one read or write moves (a byte at a time, if it
// likes), which operation fails and with what, and when the stream ends (`close_peer`).
//
// Header-only so that the fuzz targets, which do not link the test support library, can use
// it. Single-threaded: use it from the thread that runs the executor, or while nothing runs.
// A read that waits for bytes keeps its run time busy, as a pending socket read does.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zel_common/byte_stream.hpp"

namespace lumavane::test {

struct MemoryStreamOptions {
    // The most bytes one read of the stream end completes with (1: a byte at a time).
    std::size_t read_size = std::numeric_limits<std::size_t>::max();
    // The most bytes one write of the stream end takes.
    std::size_t write_size = std::numeric_limits<std::size_t>::max();
};

class MemoryStream {
    struct Side {
        std::string inbox;  // bytes this end has still to read
        bool eof = false;   // the other end sends nothing more
        bool closed = false;
        std::size_t read_size = std::numeric_limits<std::size_t>::max();
        std::size_t write_size = std::numeric_limits<std::size_t>::max();
        std::size_t operations = 0;  // reads and writes begun
        std::size_t fail_at = 0;     // 0: none
        zel_common::error_code fail_with;
        // A read waiting for bytes, with the work that keeps its run time going.
        std::optional<zel_common::IoHandler> waiting;
        boost::asio::mutable_buffer waiting_buffer;
        std::optional<boost::asio::any_io_executor> work;
    };

    struct State {
        boost::asio::any_io_executor executor;
        Side side[2];  // 0: the stream end, 1: the peer end

        void complete(zel_common::IoHandler h, zel_common::error_code ec, std::size_t n) {
            boost::asio::post(executor,
                              [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
        }
        // Hands the waiting read of `i`, if any, what it can now have.
        void wake(int i) {
            Side& s = side[i];
            if (!s.waiting) return;
            if (s.inbox.empty() && !s.eof && !s.closed) return;
            auto h = std::move(*s.waiting);
            s.waiting.reset();
            s.work.reset();
            if (s.closed) return complete(std::move(h), boost::asio::error::operation_aborted, 0);
            finish_read(i, s.waiting_buffer, std::move(h));
        }
        void finish_read(int i, boost::asio::mutable_buffer b, zel_common::IoHandler h) {
            Side& s = side[i];
            if (s.inbox.empty()) return complete(std::move(h), boost::asio::error::eof, 0);
            std::size_t n = std::min({b.size(), s.inbox.size(), s.read_size});
            std::memcpy(b.data(), s.inbox.data(), n);
            s.inbox.erase(0, n);
            complete(std::move(h), {}, n);
        }
        bool injected(int i, zel_common::IoHandler& h) {
            Side& s = side[i];
            if (++s.operations != s.fail_at) return false;
            complete(std::move(h), s.fail_with, 0);
            return true;
        }
        void read(int i, boost::asio::mutable_buffer b, zel_common::IoHandler h) {
            Side& s = side[i];
            if (s.closed) return complete(std::move(h), boost::asio::error::bad_descriptor, 0);
            if (injected(i, h)) return;
            if (b.size() == 0) return complete(std::move(h), {}, 0);
            if (s.inbox.empty() && !s.eof) {
                s.waiting = std::move(h);
                s.waiting_buffer = b;
                s.work =
                    boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
                return;
            }
            finish_read(i, b, std::move(h));
        }
        void write(int i, boost::asio::const_buffer b, zel_common::IoHandler h) {
            Side& s = side[i];
            if (s.closed) return complete(std::move(h), boost::asio::error::bad_descriptor, 0);
            if (injected(i, h)) return;
            Side& other = side[1 - i];
            if (other.closed) return complete(std::move(h), boost::asio::error::broken_pipe, 0);
            std::size_t n = std::min(b.size(), s.write_size);
            other.inbox.append(static_cast<const char*>(b.data()), n);
            wake(1 - i);
            complete(std::move(h), {}, n);
        }
        // An end dropped: its peer reads end of file. A read of its own cannot be waiting, as
        // the run time would still be busy with it; a handler left there is let go uncalled.
        void drop(int i) {
            side[i].waiting.reset();
            side[i].work.reset();
            close(i);
        }
        void close(int i) {
            if (side[i].closed) return;
            side[i].closed = true;
            side[1 - i].eof = true;
            wake(i);
            wake(1 - i);
        }
    };

    class End final : public zel_common::ByteStreamImpl {
      public:
        End(std::shared_ptr<State> state, int index) : state_(std::move(state)), index_(index) {}
        ~End() override { state_->drop(index_); }
        boost::asio::any_io_executor executor() override { return state_->executor; }
        void read_some(boost::asio::mutable_buffer b, zel_common::IoHandler h) override {
            state_->read(index_, b, std::move(h));
        }
        void write_some(boost::asio::const_buffer b, zel_common::IoHandler h) override {
            state_->write(index_, b, std::move(h));
        }
        void close() override { state_->close(index_); }

      private:
        std::shared_ptr<State> state_;
        int index_;
    };

  public:
    explicit MemoryStream(boost::asio::any_io_executor executor, MemoryStreamOptions options = {})
        : state_(std::make_shared<State>()) {
        state_->executor = std::move(executor);
        state_->side[0].read_size = std::max<std::size_t>(options.read_size, 1);
        state_->side[0].write_size = std::max<std::size_t>(options.write_size, 1);
    }

    // The end for the code under test.
    zel_common::ByteStream stream() {
        return zel_common::ByteStream(std::make_unique<End>(state_, 0));
    }
    // The other end, for a peer written as a coroutine; `append`, `close_peer` and `written`
    // act on the same side of the pipe.
    zel_common::ByteStream peer() {
        return zel_common::ByteStream(std::make_unique<End>(state_, 1));
    }

    // Bytes the stream end reads after those it has not read yet, as if the peer wrote them.
    void append(std::string_view bytes) {
        state_->side[0].inbox.append(bytes);
        state_->wake(0);
    }
    // The peer sends nothing more: once its bytes are read, the stream end reads end of file.
    void close_peer() {
        state_->side[0].eof = true;
        state_->wake(0);
    }
    // The stream end's operation number `n` (reads and writes counted together from 1)
    // completes with `ec` and moves no byte.
    void fail_at(std::size_t n, zel_common::error_code ec) {
        state_->side[0].fail_at = n;
        state_->side[0].fail_with = ec;
    }

    // What the stream end wrote that the peer end has not read; `take_written` also drops it.
    const std::string& written() const { return state_->side[1].inbox; }
    std::string take_written() { return std::exchange(state_->side[1].inbox, {}); }
    // Bytes appended that the stream end has not read yet.
    std::size_t unread() const { return state_->side[0].inbox.size(); }
    // The code under test closed (or dropped) its end.
    bool stream_closed() const { return state_->side[0].closed; }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace lumavane::test
