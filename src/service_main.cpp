#include "service_main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/custom_client.hpp"
#include "common/nat_type_test.hpp"
#include "common/rendezvous_key_exchange.hpp"
#include "common/rendezvous_server_probe.hpp"
#include "ipc/client.hpp"
#include "ipc/handler.hpp"
#include "os/main_queue.hpp"
#include "os/process.hpp"
#include "platform/macos/service.hpp"
#include "session_control.hpp"
#include "updater/scheduler.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/log_setup.hpp"
#include "zels_http/sync/switch_grant.hpp"

#include "platform/macos/plists.hpp"

namespace lumavane {

namespace {

void prepare_runtime() {
    // A daemon started with a standard descriptor closed would hand that number to the first
    // file or socket it opens.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    os::set_current_thread_name("main");
    // Work queued to the main thread runs here, on the IPC server's run time.
    os::make_current_thread_main();
}

}  // namespace

int service_main(int argc, char** argv) {
    prepare_runtime();
    if (argc > 1 && std::string_view(argv[1]) == "--write-plists") {
        auto written = platform::macos::write_plists();
        if (written) return 0;
        std::fprintf(stderr, "Failed to write plists: %s\n", written.error().message().c_str());
        return 1;
    }
    common::read_custom_client_config();
    {
        // Released at once: flushes the writers and ends the layer's helper thread.
        auto handle = zel_common::log::setup_logging_in(zel_common::config::Config::log_dir(),
                                                        false, "service");
    }
    install_session_control_services();
    // The rendezvous client's jobs: the network probes, the switch-sides grant, and the options
    // of the main IPC endpoint the server key may come from.
    ipc::handler_services().start_nat_type_test = &common::start_nat_type_test;
    ipc::handler_services().spawn_rendezvous_probe_thread = &common::spawn_rendezvous_probe_thread;
    ipc::handler_services().register_switch_grant = &zels_http::sync::register_switch_grant;
    common::set_remote_options_fetch(&ipc::fetch_options_over_ipc);
    common::set_network_settings_fetch(
        []() -> boost::asio::awaitable<void> { co_await ipc::fetch_socks_ws_over_ipc(); });
    platform::macos::run_service(&updater::run_update_scheduler_thread);
    // The detached scheduler thread is still running: end the process without running static
    // destructors under it (log lines are already written; the writer does not buffer).
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace lumavane
