/*
 * Builds a throwaway application bundle with its own home, system root and application name,
 * starts copies of the service from it and talks to them through the test client. The constructor
 * lays out the directories, and start points the child at them through its environment. Callers
 * start a process, poll with wait_until_serving or wait_for_log, then drive it with run_client.
 * The waits use a steady clock, so a change of the system time does not stretch or cut them.
 */
#include "support/service_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "os/command.hpp"

#ifndef LUMAVANE_TEST_CLIENT_PATH
#error "LUMAVANE_TEST_CLIENT_PATH must name the built test client"
#endif

namespace lumavane::testing {

namespace fs = std::filesystem;

namespace {

// The pid keeps parallel test processes apart and the counter keeps bundles within one process
// apart: pid 4321 gives LvT4321x0, then LvT4321x1. The x stops pid 12 with counter 3 from reading
// like pid 1 with counter 23.
std::string unique_app_name() {
    static std::atomic<int> counter{0};
    return "LvT" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

// A copy of the built program. An existing file at `to` is replaced, never written through.
void copy_executable(const std::string& from, const std::string& to) {
    // copy_file without options fails when the target exists, so the removal has to come first.
    fs::remove(to);
    fs::copy_file(from, to);
    ::chmod(to.c_str(), 0755);
}

}  // namespace

std::vector<std::string> ClientRun::lines() const {
    std::vector<std::string> result;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

std::string base64(const std::string& bytes) {
    // The length from sodium includes the terminating zero: 3 bytes ask for 5 characters, and the
    // resize below cuts the string back to 4.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    ::sodium_bin2base64(out.data(), out.size(),
                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                        sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

ServiceBundle::ServiceBundle(std::string custom_json) : app_(unique_app_name()) {
    char tmpl[] = "/tmp/lumavane-it-XXXXXX";
    // mkdtemp writes the final name into tmpl and opens the directory to its owner alone; the
    // chmod lets other users reach the bundle as well.
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    home_ = root_ + "/home";
    fs::create_directories(home_);
    const std::string bundle = root_ + "/" + app_ + ".app/Contents";
    macos_dir_ = bundle + "/MacOS";
    fs::create_directories(macos_dir_);
    fs::create_directories(bundle + "/Resources");
    fs::create_directories(root_ + "/dev");
    // Walks up from MacOS through Contents to the .app directory and stops at the root. Setting
    // the modes explicitly makes them independent of the umask.
    for (std::string p = macos_dir_; p.size() > root_.size();
         p = fs::path(p).parent_path().string())
        ::chmod(p.c_str(), 0755);
    copy_executable(LUMAVANE_SERVICE_PATH, service_path());
    copy_executable(LUMAVANE_TEST_CLIENT_PATH, client_path());
    if (custom_json.empty()) custom_json = "{\"app-name\":\"" + app_ + "\"}";
    std::ofstream(bundle + "/Resources/custom_.txt") << base64(custom_json) << "\n";
    set_console_owner(0);
    // A directory left by an earlier process with the same pid and counter would otherwise still
    // be there.
    fs::remove_all(ipc_dir());
}

ServiceBundle::~ServiceBundle() {
    for (pid_t pid : started_) stop(pid);
    std::error_code ec;
    fs::remove_all(ipc_dir(), ec);
    fs::remove_all(root_, ec);
}

std::string ServiceBundle::config_path(const std::string& suffix) const {
    return home_ + "/Library/Preferences/com.quillet." + app_ + "/" + app_ + suffix + ".toml";
}

void ServiceBundle::set_console_owner(uid_t uid) {
    const std::string console = root_ + "/dev/console";
    std::ofstream(console).flush();
    ::chown(console.c_str(), uid, uid);
}

std::string ServiceBundle::place_client(const std::string& path) const {
    fs::create_directories(fs::path(path).parent_path());
    copy_executable(LUMAVANE_TEST_CLIENT_PATH, path);
    return path;
}

namespace {

// The environment of a started service: this process's, with HOME, the system root and the
// log filter replaced (LUMAVANE_LOG removed when the filter is empty) and, unless already set,
// the suppressions for LeakSanitizer.
std::vector<std::string> service_environment(const std::string& home, const std::string& root,
                                             const std::string& log_filter,
                                             const std::string& suppressions) {
    std::vector<std::string> env;
    bool lsan_set = false;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        // Dropped instead of followed by a second entry, since getenv commonly returns the first
        // match and the inherited value would win.
        if (name == "HOME" || name == "LUMAVANE_SYSTEM_ROOT" || name == "LUMAVANE_LOG") continue;
        lsan_set |= name == "LSAN_OPTIONS";
        env.emplace_back(entry);
    }
    env.push_back("HOME=" + home);
    env.push_back("LUMAVANE_SYSTEM_ROOT=" + root);
    if (!log_filter.empty()) env.push_back("LUMAVANE_LOG=" + log_filter);
    if (!lsan_set) env.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
    return env;
}

}  // namespace

pid_t ServiceBundle::start(bool closed_std_fds) {
    // Under LeakSanitizer: the installed logger lives as long as the process by design.
    const std::string suppressions = root_ + "/lsan.supp";
    std::ofstream(suppressions) << "leak:setup_logging_once\n";
    // Everything the child needs is made here: between fork and exec it only calls what is
    // safe there (dup2, close, execve, _exit), since another thread may hold the heap's lock.
    const std::string exe = service_path();
    std::vector<std::string> env = service_environment(home_, root_, log_filter_, suppressions);
    // envp holds pointers into the strings of env, so env must stay alive and unchanged until
    // execve has run.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    int out = -1;
    if (!closed_std_fds) {
        const std::string path = root_ + "/service.out";
        // Append mode lets several processes of one bundle share service.out without overwriting
        // each other. This descriptor closes on exec, while the copies dup2 makes on 1 and 2 stay
        // open.
        out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        if (closed_std_fds) {
            for (int fd = 0; fd <= 2; ++fd) ::close(fd);
        } else if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(exe.c_str(), argv, envp.data());
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    started_.push_back(pid);
    return pid;
}

// Serving means a full round trip: a client sends SyncConfig and prints the answer, which an
// accepting socket alone would not give. The limit is checked between tries, so it does not cut a
// running client short.
bool ServiceBundle::wait_until_serving(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto run = run_client({"send:{\"t\":\"SyncConfig\"}", "recv"});
        if (run.out.find("R {\"t\":\"SyncConfig\"") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A normal end gives the exit status and a signal gives 128 plus its number, so SIGKILL (9) reads
// as 137; a failed execve reads as 127. The reaped pid leaves started_, since the system may reuse
// the number.
std::optional<int> ServiceBundle::wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            std::erase(started_, pid);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

bool ServiceBundle::alive(pid_t pid) const {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

void ServiceBundle::stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::erase(started_, pid);
}

ClientRun ServiceBundle::run_client(const std::vector<std::string>& actions,
                                    const std::string& client,
                                    const std::string& stdin_text) const {
    std::vector<std::string> args{socket_path()};
    args.insert(args.end(), actions.begin(), actions.end());
    os::CommandOptions options;
    options.timeout = std::chrono::seconds(180);
    options.stdin_data = stdin_text;
    // exit_code keeps its default -1 when the command could not be run, and gets the same value
    // when it ended without an exit code.
    auto outcome = os::run_command(client.empty() ? client_path() : client, args, options);
    ClientRun run;
    if (outcome) {
        run.exit_code = outcome->status.code.value_or(-1);
        run.out = outcome->out;
    }
    return run;
}

std::string ServiceBundle::log_text() const {
    std::string all;
    std::error_code ec;
    if (!fs::exists(log_dir(), ec)) return all;
    // Directory order is unspecified, so text from different files can be joined in any order;
    // only text within one file keeps its sequence.
    for (const auto& entry : fs::directory_iterator(log_dir(), ec)) {
        std::ifstream in(entry.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    return all;
}

// Rereads the whole log on each try, so a needle written before the call is found too.
bool ServiceBundle::wait_for_log(const std::string& needle, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log_text().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace lumavane::testing
