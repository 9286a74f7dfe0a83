// Runs the real service from a temporary application bundle:
//   <tmp>/<App>.app/Contents/MacOS/service       a copy of the built service
//   <tmp>/<App>.app/Contents/MacOS/<App>         a copy of the test client (a product peer)
//   <tmp>/<App>.app/Contents/Resources/custom_.txt  naming the application <App>
// with HOME and the system root inside <tmp>. Each bundle has its own application name, so
// its endpoint /tmp/<App>-service never meets another test's; it is removed afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lumavane::testing {

struct ClientRun {
    int exit_code = -1;
    std::string out;
    std::vector<std::string> lines() const;
};

class ServiceBundle {
  public:
    // `custom_json`: the customisation object; empty gives {"app-name": <App>}.
    explicit ServiceBundle(std::string custom_json = {});
    ~ServiceBundle();
    ServiceBundle(const ServiceBundle&) = delete;
    ServiceBundle& operator=(const ServiceBundle&) = delete;

    const std::string& app() const { return app_; }
    const std::string& root() const { return root_; }
    const std::string& home() const { return home_; }
    const std::string& macos_dir() const { return macos_dir_; }
    std::string service_path() const { return macos_dir_ + "/service"; }
    std::string client_path() const { return macos_dir_ + "/" + app_; }
    std::string ipc_dir() const { return "/tmp/" + app_ + "-service"; }
    std::string socket_path() const { return ipc_dir() + "/ipc_service"; }
    std::string config_path(const std::string& suffix) const;
    std::string log_dir() const { return home_ + "/Library/Logs/" + app_ + "/service"; }

    // Makes <root>/dev/console owned by `uid`.
    void set_console_owner(uid_t uid);
    // Copies the client to `path` (another name or directory: a peer the service must refuse).
    std::string place_client(const std::string& path) const;

    // LUMAVANE_LOG for the processes started from now on; empty leaves the default filter.
    void set_log_filter(std::string filter) { log_filter_ = std::move(filter); }

    // Starts one service process; returns its pid. With `closed_std_fds` it starts with the
    // standard descriptors 0 to 2 closed.
    pid_t start(bool closed_std_fds = false);
    // Waits until the socket accepts connections (true) or the deadline passes.
    bool wait_until_serving(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    // Waits for a started process to end; its exit status, none at the deadline.
    std::optional<int> wait_exit(pid_t pid,
                                 std::chrono::milliseconds limit = std::chrono::seconds(15));
    bool alive(pid_t pid) const;
    void stop(pid_t pid);

    // Runs a client with `actions`; `client` defaults to the product peer.
    ClientRun run_client(const std::vector<std::string>& actions, const std::string& client = {},
                         const std::string& stdin_text = {}) const;

    // Everything the service has logged so far.
    std::string log_text() const;
    // Waits until the log holds `needle`.
    bool wait_for_log(const std::string& needle,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    std::string app_, root_, home_, macos_dir_;
    std::vector<pid_t> started_;
    std::string log_filter_ = "trace";
};

// Base64 (standard alphabet, padded).
std::string base64(const std::string& bytes);

}  // namespace lumavane::testing
