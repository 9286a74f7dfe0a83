// The platform's TLS client (PlatformTls) over any byte stream, with the system trust store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_category.hpp>

#include <string>

#include "base/expected.hpp"
#include "zel_common/byte_stream.hpp"

namespace zel_common::tls {

// Errors of the platform TLS carry its status code in this category; the message is the
// platform's text for it.
const boost::system::error_category& platform_tls_category();

struct PlatformTlsError {
    error_code code;
    bool setup_failed = false;  // the client could not be set up: no handshake was tried
};

// Runs the client handshake over `next` with server name indication, the system's trusted
// roots and no client certificate; `accept_invalid` switches certificate checks off.
boost::asio::awaitable<base::Expected<ByteStream, PlatformTlsError>> platform_tls_connect(
    ByteStream next, std::string server_name, bool accept_invalid);

}  // namespace zel_common::tls
