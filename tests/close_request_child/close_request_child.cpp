// A product process that is sent a close request. The close-request test starts it with the
// first argument it is to run under (none, "--server", or another option), and with HOME, the
// system root, CLOSE_APP_NAME and CLOSE_REPORT in its environment. It puts privacy mode on,
// holds two keys down and listens on the main IPC endpoint, then hands `Close` to the message
// handler on the main thread's IPC run time. As the process ends it writes what the close
// sequence left behind to CLOSE_REPORT, one "name=value" a line.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ipc/handler.hpp"
#include "ipc/main_run_loop.hpp"
#include "os/display.hpp"
#include "os/event_post.hpp"
#include "os/main_queue.hpp"
#include "os/objc_runtime.hpp"
#include "privacy_mode/macos/native_privacy.hpp"
#include "privacy_mode/privacy_mode.hpp"
#include "server/input_service/input_service.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace ipc = lumavane::ipc;
namespace input = lumavane::server::input_service;
using Clock = std::chrono::steady_clock;

std::string g_report;
Clock::time_point g_close_sent;
std::chrono::system_clock::time_point g_close_sent_wall;
long g_served_meanwhile_ms = -1;
zel_common::log::CaptureSink* g_log = nullptr;

void report() {
    std::size_t key_ups = 0;
    for (const auto& e : os::posted_events()) key_ups += e.key_down ? 0 : 1;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_close_sent);
    std::string text;
    auto line = [&](const char* name, auto value) {
        text += std::string(name) + "=" + std::to_string(value) + "\n";
    };
    line("elapsed_ms", elapsed.count());
    line("close_sent_unix_ms",
         std::chrono::duration_cast<std::chrono::milliseconds>(g_close_sent_wall.time_since_epoch())
             .count());
    line("terminate_requests", os::terminate_requests());
    line("privacy_active", lumavane::privacy_mode::macos::native_privacy_snapshot().active);
    line("pressed_keys", input::pressed_key_count());
    line("key_ups_posted", key_ups);
    line("socket_exists", std::filesystem::exists(zel_common::config::Config::ipc_socket_path("")));
    line("logged_close", g_log->contains("Receive close message"));
    line("logged_key_release", g_log->contains("fix_key_down_timeout_at_exit"));
    line("served_meanwhile_ms", g_served_meanwhile_ms);
    if (FILE* f = std::fopen(g_report.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

bool listen_on_main_endpoint() {
    const std::string path = zel_common::config::Config::ipc_socket_path("");
    ::mkdir(std::filesystem::path(path).parent_path().c_str(), 0700);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           ::listen(fd, 4) == 0;
}

ipc::IpcConnection pair_connection(asio::io_context& io) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    return ipc::IpcConnection(ipc::UnixSocket(io, asio::local::stream_protocol(), sv[0]));
}

}  // namespace

int main() {
    const char* app = std::getenv("CLOSE_APP_NAME");
    const char* out = std::getenv("CLOSE_REPORT");
    if (!app || !out) return 2;
    g_report = out;
    zel_common::log::CaptureSink log;
    g_log = &log;
    os::make_current_thread_main();
    zel_common::config::set_app_name(app);

    os::display::set_fake_displays({os::display::make_fake_display(1, "UUID-1", 16)});
    if (!lumavane::privacy_mode::ACTIVE_PRIVACY_MODE.write(
            [](auto& active) { return active && active->turn_on(3); }))
        return 3;
    input::record_key_state(input::KeyCode{8}, true);
    input::record_key_state(input::KeyCode{10096}, true);
    if (!listen_on_main_endpoint()) return 4;
    std::at_quick_exit(report);

    asio::io_context io(1);
    ipc::MainRunLoop main_run_loop(io);
    auto close_conn = pair_connection(io);
    auto other_conn = pair_connection(io);
    ipc::Data close{ipc::msg::Close{}};
    ipc::Data click{ipc::msg::ClickTime{}};
    g_close_sent = Clock::now();
    g_close_sent_wall = std::chrono::system_clock::now();
    asio::co_spawn(io, ipc::handle_ipc_message(close, close_conn), asio::detached);
    // Another connection's message while the close sequence sleeps.
    auto meanwhile = [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(io, std::chrono::milliseconds(300));
        co_await pause.async_wait(asio::use_awaitable);
        co_await ipc::handle_ipc_message(click, other_conn);
        g_served_meanwhile_ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_close_sent)
                .count());
    };
    asio::co_spawn(io, meanwhile(), asio::detached);
    io.run();
    return 5;  // the close request ends the process before this
}
