/*
 * Sets up a throwaway system root under /tmp and points the process and the tools it runs at that
 * root. The constructor takes the machine-wide lock before it touches any shared path, then fills
 * the root and makes the signing identities. install_running() builds a bundle there, writes the
 * plists, loads both jobs and waits for their sockets; the query methods then ask launchctl,
 * PlistBuddy or the script log. The root, the environment variable and the update hosts are
 * process-wide state, which the destructor resets after killing the jobs. The lock is a member, so
 * it is let go only after the destructor's body has finished.
 */
#include "support/update_world.hpp"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "os/command.hpp"
#include "os/spawn.hpp"
#include "os/system_paths.hpp"
#include "os/tools.hpp"
#include "platform/macos/plists.hpp"
#include "zel_common/build_settings.hpp"

namespace fs = std::filesystem;

namespace lumavane_test {
namespace {

// Parent directories are made first, because opening a stream can create a file but not the
// directory it lies in.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string run_or_throw(const std::string& tool, const std::vector<std::string>& args) {
    auto ran =
        os::run_command(os::tool_path(tool), args, {.env = os::environment_with_system_root()});
    // Covers two failures: the tool could not be run, where the error's message is reported, and
    // it ran but failed, where its stderr is.
    if (!ran || !ran->status.success())
        throw std::runtime_error(tool + " failed: " + (ran ? ran->err : ran.error().message()));
    return ran->out;
}

// The version goes into the XML unescaped, so it must hold no markup characters such as "<" or
// "&". installed_version() reads the same key back.
std::string info_plist(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.quillet.lumavane</string>\n"
           "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
           version + "</string>\n</dict>\n</plist>\n";
}

}  // namespace

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// With a timeout of 120 ms and a quick condition, the checks fall at about 0, 50 and 100 ms, and a
// last one at about 150 ms.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One more check after the deadline, so a change during the last sleep still counts and a zero
    // timeout still tests the condition once.
    return condition();
}

std::shared_ptr<void> acquire_update_test_lock() {
    static std::mutex guard;
    // A weak reference lets later callers share a live lock without keeping it alive: it ends with
    // its last holder.
    static std::weak_ptr<void> held;
    std::lock_guard g(guard);
    // flock() locks belong to the open file, so a second open and lock in this process would block
    // on the first. Sharing the token avoids that.
    if (auto token = held.lock()) return token;
    int fd = ::open("/tmp/.lumavane-update-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks until the process holding the lock lets it go. O_CLOEXEC above keeps programs started
    // by a test from inheriting the descriptor and holding the lock after the test has ended.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("update test lock");
    // Closing the descriptor is what releases the lock. The deleter does not take `guard`, so a
    // thread waiting in flock() with `guard` held cannot block it.
    std::shared_ptr<void> token(new int(fd), [](void* p) {
        int* f = static_cast<int*>(p);
        ::close(*f);
        delete f;
    });
    held = token;
    return token;
}

UpdateWorld::UpdateWorld() : lock_(acquire_update_test_lock()) {
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/lumavane-update-world-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    for (const char* dir :
         {"Applications", "Library/LaunchDaemons", "Library/LaunchAgents", "var/root", "var/run",
          "var/log", "var/db/launchctl.standin/domains/login", "dev", "downloads"})
        fs::create_directories(root_ / dir);
    write_text(root_ / "dev/console", "");
    // The id in this file and the name of the directory made below must be the same, hence the one
    // constant for both.
    write_text(root_ / "var/db/launchctl.standin/loginwindow_asid",
               std::string(kLoginWindowAsid) + "\n");
    fs::create_directories(root_ / "var/db/launchctl.standin/domains/login" / kLoginWindowAsid);
    ::setenv("LUMAVANE_SYSTEM_ROOT", root_.c_str(), 1);
    os::set_system_root(root_.string());
    // Starts from the current hosts so that only the signing team changes.
    auto hosts = zel_common::build_settings::update_hosts();
    hosts.signing_team = kTeam;
    zel_common::build_settings::set_update_hosts(hosts);
    // Has to follow the root setup, as run_or_throw() passes the system root on to the tool. The
    // second identity lets a flavour sign a bundle with a team other than kTeam.
    run_or_throw("/usr/bin/codesign", {"--make-identity", kTeam});
    run_or_throw("/usr/bin/codesign", {"--make-identity", "OTHERTEAM1"});
    // Sockets left by an earlier run would make install_running() believe its jobs are up at once.
    // The lock is already held, so no other world is using these directories.
    fs::remove_all("/tmp/Lumavane-service");
    fs::remove_all("/tmp/Lumavane-" + std::to_string(::geteuid()));
}

UpdateWorld::~UpdateWorld() {
    // Stop every job the stand-in launchd still runs for this root.
    fs::path jobs = root_ / "var/db/launchctl.standin/jobs";
    // With an error code, a missing jobs directory gives an empty loop instead of an exception, as
    // in a world where nothing was loaded.
    std::error_code ec;
    for (const auto& domain : fs::directory_iterator(jobs, ec)) {
        for (const auto& job : fs::directory_iterator(domain.path(), ec)) {
            std::ifstream in(job.path() / "pid");
            std::string pid;
            in >> pid;
            // The negative pid signals the process group of that number, which takes in the job's
            // children; the second call reaches a job that leads no group. A missing or empty pid
            // file leaves the string empty and is skipped.
            if (!pid.empty()) {
                ::kill(-std::stoi(pid), SIGKILL);
                ::kill(std::stoi(pid), SIGKILL);
            }
        }
    }
    // The result is ignored: after half a second at most the directory is removed anyway.
    wait_until([&] { return !fs::exists("/tmp/Lumavane-service/ipc_service"); },
               std::chrono::milliseconds(500));
    fs::remove_all("/tmp/Lumavane-service", ec);
    fs::remove_all("/tmp/Lumavane-" + std::to_string(::geteuid()), ec);
    glob_t g{};
    if (::glob("/tmp/.lumavaneupdate-root-*", 0, nullptr, &g) == 0)
        for (std::size_t i = 0; i < g.gl_pathc; ++i) fs::remove_all(g.gl_pathv[i], ec);
    ::globfree(&g);
    os::set_system_root("");
    ::unsetenv("LUMAVANE_SYSTEM_ROOT");
    zel_common::build_settings::set_update_hosts({});
    // The root goes last, since the pid files in it were needed to stop the jobs.
    fs::remove_all(root_, ec);
}

fs::path UpdateWorld::app_path() const {
    return root_ / "Applications/Lumavane.app";
}
fs::path UpdateWorld::daemon_plist() const {
    return root_ / "Library/LaunchDaemons/com.quillet.Lumavane_service.plist";
}
fs::path UpdateWorld::agent_plist() const {
    return root_ / "Library/LaunchAgents/com.quillet.Lumavane_server.plist";
}
fs::path UpdateWorld::failure_marker() const {
    return root_ / "var/root/.lumavaneupdate_failed";
}

// `dir` must not hold a Lumavane.app from an earlier call: creating the "Current" link throws when
// it already exists.
void UpdateWorld::make_bundle(const fs::path& dir, const std::string& version,
                              const BundleFlavour& flavour) {
    fs::path app = dir / "Lumavane.app";
    fs::create_directories(app / "Contents/MacOS");
    fs::create_directories(app / "Contents/Resources");
    fs::create_directories(app / "Contents/Frameworks/Core.framework/Versions/A");
    write_text(app / "Contents/Info.plist", info_plist(version));
    write_text(app / "Contents/Frameworks/Core.framework/Versions/A/Core", "core " + version);
    // The target "A" is relative to the link's own directory, so the link still holds after the
    // bundle is copied elsewhere.
    fs::create_directory_symlink("A", app / "Contents/Frameworks/Core.framework/Versions/Current");
    for (const char* exe : {"Lumavane", "service"}) {
        fs::copy_file(LUMAVANE_FAKE_BUNDLE_EXE, app / "Contents/MacOS" / exe,
                      fs::copy_options::overwrite_existing);
        fs::permissions(app / "Contents/MacOS" / exe, fs::perms(0755));
    }
    // These markers are empty files whose presence is the signal. They are written before signing
    // because a file added later would break the bundle's seal.
    if (flavour.write_plists_fails) write_text(app / "Contents/Resources/fail-write-plists", "");
    if (flavour.write_plists_hangs) write_text(app / "Contents/Resources/hang-write-plists", "");
    if (flavour.agent_busy) write_text(app / "Contents/Resources/busy", "");
    if (flavour.sign)
        run_or_throw(
            "/usr/bin/codesign",
            {"--force", "--deep", "-s", flavour.team.empty() ? kTeam : flavour.team, app.string()});
}

fs::path UpdateWorld::make_dmg(const std::string& version, const BundleFlavour& flavour) {
    fs::path src = root_ / ("release-" + version);
    // Clears what an interrupted call for this version may have left, which would make
    // make_bundle() throw on the existing link.
    fs::remove_all(src);
    make_bundle(src, version, flavour);
    fs::path dmg = root_ / "downloads" / ("lumavane-" + version + "-x86_64.dmg");
    // hdiutil refuses to overwrite an image, so making the same version twice needs the old one
    // gone.
    fs::remove(dmg);
    // The image holds the contents of the source folder, not the folder itself, so Lumavane.app
    // lies at its top level.
    run_or_throw("/usr/bin/hdiutil",
                 {"create", "-srcfolder", src.string(), "-format", "UDZO", dmg.string()});
    fs::remove_all(src);
    return dmg;
}

void UpdateWorld::install_running(const std::string& version, const BundleFlavour& flavour) {
    make_bundle(root_ / "Applications", version, flavour);
    // Comes before the loads, which are given the paths of the plists.
    auto written = lumavane::platform::macos::write_plists();
    if (!written) throw std::runtime_error("write_plists: " + written.error().message());
    if (launchctl({"load", "-w", daemon_plist().string()}) != 0)
        throw std::runtime_error("daemon load");
    if (launchctl({"load", "-w", "-S", "LoginWindow", agent_plist().string()}) != 0)
        throw std::runtime_error("agent load");
    std::string agent_socket = "/tmp/Lumavane-" + std::to_string(::geteuid()) + "/ipc";
    // A load that succeeds does not show that the job is listening yet, so both sockets must
    // appear before the product counts as running.
    if (!wait_until(
            [&] {
                return fs::exists("/tmp/Lumavane-service/ipc_service") && fs::exists(agent_socket);
            },
            std::chrono::seconds(10)))
        throw std::runtime_error("installed daemon and agent did not come up");
}

// Returns -1 both when the command could not be run and when it has no exit code. `out` is left
// untouched in the first case, but is filled even when the exit code is not zero.
int UpdateWorld::launchctl(const std::vector<std::string>& args, std::string* out) const {
    auto ran = os::run_command(os::tool_path("/bin/launchctl"), args,
                               {.env = os::environment_with_system_root()});
    if (!ran) return -1;
    if (out) *out = ran->out;
    return ran->status.code.value_or(-1);
}

std::string UpdateWorld::daemon_pid() const {
    std::string out;
    if (launchctl({"print", "system/com.quillet.Lumavane_service"}, &out) != 0) return {};
    auto at = out.find("pid = ");
    if (at == std::string::npos) return {};
    // "pid = " is 6 characters long. Found at 10 with the newline at 20, it gives 20 - 10 - 6 = 4
    // characters from position 16, such as "4321". Without a newline the length is huge and
    // substr() stops at the end of the text.
    return out.substr(at + 6, out.find('\n', at) - at - 6);
}

std::string UpdateWorld::installed_version() const {
    auto ran = os::run_command(
        os::tool_path("/usr/libexec/PlistBuddy"),
        {"-c", "Print :CFBundleShortVersionString", (app_path() / "Contents/Info.plist").string()});
    if (!ran || !ran->status.success()) return {};
    std::string v = ran->out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

// The caller has to look for `needle` in the result, because a timeout returns whatever was read,
// or "" when no log appeared.
std::string UpdateWorld::follow_script_log(const std::string& needle,
                                           std::chrono::seconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int fd = -1;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        // The log is opened once and kept open: the descriptor stays readable after the script
        // deletes the file, so its last lines are not lost.
        if (fd < 0) {
            glob_t g{};
            if (::glob("/tmp/.lumavaneupdate-root-*/lumavane_root_update.log", 0, nullptr, &g) ==
                    0 &&
                g.gl_pathc > 0)
                fd = ::open(g.gl_pathv[0], O_RDONLY | O_CLOEXEC);
            ::globfree(&g);
        }
        if (fd >= 0) {
            char buf[4096];
            ssize_t n;
            // Reading stops at the current end of the file and goes on from there in the next
            // round, so no byte is added twice.
            while ((n = ::read(fd, buf, sizeof buf)) > 0)
                text.append(buf, static_cast<std::size_t>(n));
            // Searches all the text so far, which also finds a needle split between two reads.
            if (text.find(needle) != std::string::npos) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd >= 0) ::close(fd);
    return text;
}

}  // namespace lumavane_test
