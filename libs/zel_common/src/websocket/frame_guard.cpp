/*
 * Wraps a byte stream so that incoming bytes run through a scanner before the reader gets them,
 * while writes and close pass straight down. The scanner keeps its place between reads, so they
 * must follow one another. Once it meets a frame above the limit, reads fail as soon as the bytes
 * before that frame are handed over.
 */
#include "websocket/frame_guard.hpp"

#include <boost/asio/post.hpp>

#include <cstring>
#include <memory>
#include <string>

#include "zel_common/websocket/websocket_transport.hpp"

namespace zel_common::websocket {
namespace {

class FrameErrorCategory final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "websocket-frame"; }
    std::string message(int) const override {
        return "WebSocket frame larger than the 16 MiB limit";
    }
};

const FrameErrorCategory& frame_category() {
    // An error_code points to its category and compares it by address, hence the single static
    // instance.
    static const FrameErrorCategory category;
    return category;
}

class FrameGuardImpl final : public ByteStreamImpl {
  public:
    explicit FrameGuardImpl(ByteStream next) : next_(std::move(next)), scanner_(kMaxFrameSize) {}

    asio::any_io_executor executor() override { return next_.get_executor(); }

    void read_some(asio::mutable_buffer b, IoHandler h) override {
        if (scanner_.over_limit()) {
            // Posted, so that the handler does not run inside the call that started the read.
            asio::post(next_.get_executor(),
                       [h = std::move(h)]() mutable { std::move(h)(frame_too_big_error(), 0); });
            return;
        }
        next_.async_read_some(b, [this, b, h = std::move(h)](error_code ec, std::size_t n) mutable {
            std::size_t passed =
                scanner_.feed(std::span(static_cast<const std::uint8_t*>(b.data()), n));
            if (!scanner_.over_limit()) return std::move(h)(ec, passed);
            // What came before the oversized frame goes on; the next read reports the frame.
            if (passed == 0) return std::move(h)(frame_too_big_error(), 0);
            // With an oversized header starting at byte 40 of a 100-byte read, the reader gets 40
            // bytes and no error.
            std::move(h)(error_code(), passed);
        });
    }
    void write_some(asio::const_buffer b, IoHandler h) override {
        next_.async_write_some(b, std::move(h));
    }
    void close() override { next_.close(); }

  private:
    ByteStream next_;
    FrameScanner scanner_;
};

}  // namespace

error_code frame_too_big_error() {
    return error_code(1, frame_category());
}

ByteStream guard_frames(ByteStream transport) {
    return ByteStream(std::make_unique<FrameGuardImpl>(std::move(transport)));
}

}  // namespace zel_common::websocket
