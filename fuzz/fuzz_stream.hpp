// What the stream-driven fuzz targets share: one run time for the whole run (made once, not
// per input), and a coroutine run on it to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>

namespace lumavane::fuzz {

inline boost::asio::io_context& run_time() {
    static boost::asio::io_context* io = new boost::asio::io_context;  // lives as the process
    return *io;
}

// Runs `op` on the shared run time until nothing is left to do. A coroutine that throws, or
// work left behind (a read nobody will ever answer), is a finding.
inline void run_to_end(boost::asio::awaitable<void> op) {
    auto& io = run_time();
    bool done = false;
    boost::asio::co_spawn(io, std::move(op), [&done](std::exception_ptr e) {
        if (e) std::abort();
        done = true;
    });
    io.restart();
    io.run();
    if (!done) std::abort();
}

}  // namespace lumavane::fuzz
