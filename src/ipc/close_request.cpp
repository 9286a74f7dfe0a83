#include "ipc/close_request.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/process_kind.hpp"
#include "ipc/fs/ipc_fs.hpp"
#include "os/child_process.hpp"
#include "os/main_queue.hpp"
#include "os/objc_runtime.hpp"
#include "os/system_paths.hpp"
#include "os/tools.hpp"
#include "privacy_mode/privacy_mode.hpp"
#include "server/input_service/input_service.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/fatal.hpp"
#include "zel_common/log.hpp"

namespace lumavane::ipc {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "liblumavane::ipc";
constexpr std::uint8_t kOffByPeer = 1;

// Relaunches the graphical application as a new instance, on the service's own standard
// streams; neither a failure to start it nor the child itself is waited for.
void relaunch_application() {
    const std::string bundle =
        os::system_path(fmt::format("/Applications/{}.app", zel_common::config::app_name()));
    (void)os::Child::spawn(os::tool_path("/usr/bin/open"), {"-n", bundle});
}

// Asks the shared application to terminate ([NSApp terminate:nil]). An exception raised by the
// call is a broken invariant; it is reported under the platform's target, which owns the call.
void terminate_application() {
    if (auto terminated = os::application_terminate(); !terminated)
        zel_common::fatal("liblumavane::platform::macos",
                          fmt::format("Uncaught exception {}", terminated.error()));
}

[[noreturn]] void end_process(int status) {
    // The key-ups queued to the main thread a moment ago are still to be sent: a key left
    // pressed would outlive the process.
    if (os::is_main_thread()) os::run_main_queue();
    std::fflush(nullptr);
    // Other threads keep running up to the end: no static object is destroyed under them.
    std::quick_exit(status);
}

}  // namespace

asio::awaitable<void> sleep_secs(float seconds) {
    const std::chrono::duration<double> span(seconds);
    if (!std::isfinite(seconds) || seconds < 0 ||
        span >= std::chrono::duration<double>(std::chrono::nanoseconds::max()))
        zel_common::fatal(kTarget, fmt::format("invalid sleep duration: {}", seconds));
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(span));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> handle_close_request() {
    ZLOG_INFO(kTarget, "Receive close message");
    server::input_service::fix_key_down_timeout_at_exit();
    if (common::is_server_process())
        (void)privacy_mode::turn_off_privacy_mode_on_close(0, kOffByPeer);
    if (common::is_main_process()) {
        (void)ipc_fs::remove_stale_ipc_socket(zel_common::config::Config::ipc_socket_path(""));
        co_await sleep_secs(1.5f);
        relaunch_application();
        co_await sleep_secs(0.3f);
        terminate_application();
    }
    end_process(-1);
}

}  // namespace lumavane::ipc
