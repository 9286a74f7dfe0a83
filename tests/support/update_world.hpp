// A temporary system root in which the update road runs end to end with the stand-in tools:
// an installed product bundle with its launchd jobs (daemon and login-window agent), a signing
// identity, and release disk images made the way a release build makes them.
//
// Update tests share the fixed sockets "/tmp/Lumavane-service" and "/tmp/Lumavane-<uid>", so a
// world holds a machine-wide lock for its lifetime.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumavane_test {

struct BundleFlavour {
    bool write_plists_fails = false;
    bool write_plists_hangs = false;
    bool agent_busy = false;
    bool sign = true;
    std::string team = "";  // empty: the world's team
};

class UpdateWorld {
  public:
    static constexpr const char* kTeam = "TSTTEAM001";
    static constexpr const char* kLoginWindowAsid = "100008";

    UpdateWorld();
    ~UpdateWorld();
    UpdateWorld(const UpdateWorld&) = delete;
    UpdateWorld& operator=(const UpdateWorld&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path app_path() const;      // <root>/Applications/Lumavane.app
    std::filesystem::path daemon_plist() const;  // <root>/Library/LaunchDaemons/...
    std::filesystem::path agent_plist() const;
    std::filesystem::path failure_marker() const;

    // Builds "<dir>/Lumavane.app" for `version`, signed unless the flavour says otherwise.
    void make_bundle(const std::filesystem::path& dir, const std::string& version,
                     const BundleFlavour& flavour = {});
    // A release disk image holding that bundle.
    std::filesystem::path make_dmg(const std::string& version, const BundleFlavour& flavour = {});

    // Installs `version` as the running product: bundle, plists, daemon and agent jobs.
    void install_running(const std::string& version, const BundleFlavour& flavour = {});

    // The stand-in launchctl's answer (exit code and output) for `args`.
    int launchctl(const std::vector<std::string>& args, std::string* out = nullptr) const;
    // The pid launchd shows for the daemon job, empty when none runs.
    std::string daemon_pid() const;
    // The version string in the installed bundle's Info.plist.
    std::string installed_version() const;

    // The update script's log of the last installer run, followed while the script runs (it
    // deletes the log on success): returns once a line containing `needle` was written or
    // `timeout` passed, with everything read.
    std::string follow_script_log(const std::string& needle, std::chrono::seconds timeout) const;

  private:
    std::shared_ptr<void> lock_;
    std::filesystem::path root_;
};

// The machine-wide lock of the update tests (shared by the holders within one process).
std::shared_ptr<void> acquire_update_test_lock();

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// Waits for `condition` until `timeout`, checking every 50 ms.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace lumavane_test
