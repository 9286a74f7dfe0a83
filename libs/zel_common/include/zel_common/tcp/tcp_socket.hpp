// The TCP sockets every outgoing connection starts from: direct connects and the first
// connection to a proxy.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zel_common/io_error.hpp"

namespace zel_common {

// A TCP socket of `local`'s family bound to `local`, close-on-exec and non-blocking, with
// SO_REUSEPORT and SO_REUSEADDR, not yet connected.
IoResult<boost::asio::ip::tcp::socket> create_tcp_socket(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& local);

}  // namespace zel_common
