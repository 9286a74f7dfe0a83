/*
 * Puts a read buffer in front of another stream, so that text lines can be read first and raw
 * bytes afterwards without losing what was read ahead. Both readers consume buffer_ from pos_ and
 * go to the underlying stream only once it is used up. They share this state without a lock, so
 * reads must not overlap.
 */
#include "proxy/buffered_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace zel_common::proxy {

asio::awaitable<std::pair<error_code, std::size_t>> BufferedStream::read_line(std::string& line,
                                                                              std::size_t limit) {
    std::size_t taken = 0;
    for (;;) {
        if (pos_ < buffer_.size()) {
            auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(pos_);
            auto lf = std::find(begin, buffer_.end(), '\n');
            bool found = lf != buffer_.end();
            auto end = found ? lf + 1 : buffer_.end();
            line.append(begin, end);
            std::size_t n = static_cast<std::size_t>(end - begin);
            taken += n;
            pos_ += n;
            if (pos_ == buffer_.size()) {
                buffer_.clear();
                pos_ = 0;
            }
            // Checked after a whole chunk is appended, so the line can end up longer than the
            // limit. line.size() includes what the caller had in it already, while `taken` counts
            // this call only.
            if (found || line.size() > limit) co_return std::pair{error_code(), taken};
        }
        buffer_.resize(kTunnelBufferSize);
        auto [ec, n] = co_await next_.async_read_some(asio::buffer(buffer_),
                                                      asio::as_tuple(asio::use_awaitable));
        buffer_.resize(n);
        pos_ = 0;
        // End of stream is reported as success; a count of 0 tells the caller that nothing was
        // left.
        if (ec == asio::error::eof) co_return std::pair{error_code(), taken};
        if (ec) co_return std::pair{ec, taken};
    }
}

void BufferedStream::read_some(asio::mutable_buffer b, IoHandler h) {
    // Serves buffered bytes alone, even if fewer than asked for: with 10 left and room for 64, the
    // handler gets 10.
    if (pos_ < buffer_.size() && b.size() > 0) {
        std::size_t n = std::min(b.size(), buffer_.size() - pos_);
        std::memcpy(b.data(), buffer_.data() + pos_, n);
        pos_ += n;
        if (pos_ == buffer_.size()) {
            buffer_.clear();
            pos_ = 0;
        }
        // Posted rather than called here, so the handler never runs inside read_some() itself.
        asio::post(next_.get_executor(),
                   [h = std::move(h), n]() mutable { std::move(h)(error_code(), n); });
        return;
    }
    next_.async_read_some(b, std::move(h));
}

}  // namespace zel_common::proxy
