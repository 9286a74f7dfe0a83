// The WebSocket client protocol over one byte stream, behind plain types: the opening handshake,
// whole messages in and out, and the client's own ended mark. Its one implementation file is
// the only one of this library that includes Boost.Beast.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "zel_common/byte_stream.hpp"
#include "zel_common/bytes_codec.hpp"

namespace zel_common::websocket {

inline constexpr const char* kTarget = "zel_common::websocket";
// A write on a stream that has ended or failed.
inline constexpr const char* kAlreadyClosed = "WebSocket connection is already closed";

// What one read of the client gives. Pings and pongs never reach the reader: the client
// answers pings itself.
struct ClientMessage {
    enum class Kind {
        Binary,
        Text,
        Close,  // a close message, answered by the client; its code and reason are dropped
        End,    // the stream had ended, or was closed after a completed closing handshake
        Error,  // I/O, TLS, protocol or size-limit failure; the stream is ended from then on
    };
    Kind kind = Kind::End;
    Bytes payload;      // Binary and Text
    std::string error;  // Error
};

// Why an opening handshake failed.
struct HandshakeError {
    std::string text;
    // The status of an HTTP answer other than the switch to WebSocket, when there was one.
    std::optional<unsigned> http_status;
};

class MessageStream {
  public:
    using ReadHandler = std::function<void(ClientMessage)>;
    // Fails with the client's error text.
    using WriteHandler = std::function<void(base::Expected<void, std::string>)>;

    virtual ~MessageStream() = default;

    // One read or one write may be in flight at a time each, both at once too. The handlers
    // run on the stream's executor, never inside the call that starts the operation.
    virtual void async_read(ReadHandler handler) = 0;
    virtual void async_write(Bytes message, WriteHandler handler) = 0;
    // The end has been reported, or a failure seen: a write now fails at once.
    virtual bool ended() const = 0;
    // Closes the transport underneath; operations in flight end with an error.
    virtual void close() = 0;
};

using Handshake = base::Expected<std::unique_ptr<MessageStream>, HandshakeError>;

// Runs the client's opening handshake on `transport` for `host` (the Host header: the URL's
// authority without user information) and `target` (path and query). The request carries
// Host, Connection, Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key, nothing else.
boost::asio::awaitable<Handshake> client_handshake(ByteStream transport, std::string host,
                                                   std::string target);

}  // namespace zel_common::websocket
