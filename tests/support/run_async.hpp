// Runs one coroutine to completion on a fresh single-threaded run time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace lumavane::test {

template <class T>
T run_async(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    // An optional lets T lack a default constructor; it is filled when the operation completes.
    std::optional<T> out;
    auto body = [](boost::asio::awaitable<T> op,
                   std::optional<T>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(op));
    };
    // An exception from the operation is rethrown here, inside io.run(), so it leaves run_async
    // before the empty optional would be read.
    boost::asio::co_spawn(io, body(std::move(op), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return std::move(*out);
}

}  // namespace lumavane::test
