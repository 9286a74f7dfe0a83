/*
 * Forwards main-queue wake-ups to the io_context as posted handlers, installing the waker only on
 * the main thread and removing it again on destruction.
 */
#include "ipc/main_run_loop.hpp"

#include <boost/asio/post.hpp>

#include "os/main_queue.hpp"

namespace lumavane::ipc {

MainRunLoop::MainRunLoop(boost::asio::io_context& io) {
    if (!os::is_main_thread()) return;
    serving_ = true;
    os::set_main_queue_waker([executor = io.get_executor()] {
        boost::asio::post(executor, [] { os::run_main_queue(); });
    });
}

MainRunLoop::~MainRunLoop() {
    if (serving_) os::set_main_queue_waker({});
}

}  // namespace lumavane::ipc
