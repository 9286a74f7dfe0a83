// On the main thread the IPC server's run time is also the process's main run loop: besides its
// own tasks it runs the work queued to the main dispatch queue (privacy mode, key release).
#pragma once

#include <boost/asio/io_context.hpp>

namespace lumavane::ipc {

// While alive, work queued to the main queue is posted to `io` as it becomes due and runs
// there between the run time's own handlers; nothing is polled, so an idle queue costs the run
// time nothing. Does nothing unless made on the main thread, the thread that runs `io`.
class MainRunLoop {
  public:
    explicit MainRunLoop(boost::asio::io_context& io);
    ~MainRunLoop();
    MainRunLoop(const MainRunLoop&) = delete;
    MainRunLoop& operator=(const MainRunLoop&) = delete;

  private:
    bool serving_ = false;
};

}  // namespace lumavane::ipc
