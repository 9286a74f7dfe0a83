/*
 * Runs the Python WebSocket server as a child process and exchanges everything but the connections
 * themselves through files in a temporary directory. The constructor writes the script and any
 * certificate before the start, then polls for the port file, whose appearance means the server is
 * up. Later set_script() replaces the script, while the event methods read the log afresh on each
 * call. stop() ends the child and deletes the directory, both from the destructor and when the
 * start fails.
 */
#include "support/ws_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "os/child_process.hpp"

namespace lumavane::test {
namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as "", which the constructor takes as "no port yet" and
// events() as an empty log.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The rename swaps the file in one step, so a server reading at that moment gets the old text or
// the new, not half of one.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path + ".tmp") << text;
    fs::rename(path + ".tmp", path);
}

}  // namespace

WsServer::WsServer(WsServerOptions options, std::string script)
    : tls_(options.tls.has_value()), ipv6_(options.ipv6) {
    char tmpl[] = "/tmp/ws-server-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    set_script(script);
    std::vector<std::string> args = {
        std::string(LUMAVANE_SOURCE_DIR) + "/tests/support/ws_server.py",
        "--port-file",
        dir_ + "/port",
        "--log",
        dir_ + "/log",
        "--script",
        dir_ + "/script",
        "--errors",
        dir_ + "/stderr"};
    if (options.stall) args.insert(args.end(), {"--mode", "stall"});
    if (options.ipv6) args.insert(args.end(), {"--host", "::1"});
    if (options.tls) {
        write_text(dir_ + "/cert.pem", options.tls->cert_pem);
        write_text(dir_ + "/key.pem", options.tls->key_pem);
        args.insert(args.end(), {"--cert", dir_ + "/cert.pem", "--key", dir_ + "/key.pem"});
    }
    if (options.weak_keys) args.push_back("--weak-keys");
    if (options.legacy_tls) args.push_back("--legacy-tls");
    // The interpreter the system's python3-websockets belongs to.
    auto child = os::Child::spawn("/usr/bin/python3", args);
    if (!child)
        throw std::runtime_error("cannot start the WebSocket server: " + child.error().message());
    pid_ = child->pid();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string port = read_text(dir_ + "/port");
        if (!port.empty()) {
            port_ = static_cast<std::uint16_t>(std::stoi(port));
            return;
        }
        int status = 0;
        // With WNOHANG this returns 0 while the child runs. Once it has exited it is reaped here,
        // and pid_ is cleared so that stop() cannot signal a process that later got the same
        // number.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read before stop(), which deletes the directory. The explicit stop() is needed because a
    // constructor that throws does not get its destructor run.
    std::string why = read_text(dir_ + "/stderr");
    stop();
    throw std::runtime_error("the WebSocket server did not start: " + why);
}

WsServer::~WsServer() {
    stop();
}

// Can be called twice, since pid_ and dir_ are cleared once dealt with. The wait after the kill
// keeps the child from staying behind as a zombie.
void WsServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        dir_.clear();
    }
}

std::string WsServer::url(const std::string& path) const {
    // The brackets keep the colons of the IPv6 address apart from the one before the port.
    return url(path, ipv6_ ? "[::1]" : "127.0.0.1");
}

std::string WsServer::url(const std::string& path, const std::string& host) const {
    return (tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + path;
}

void WsServer::set_script(const std::string& json) const {
    write_text(dir_ + "/script", json);
}

std::vector<std::string> WsServer::events() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(dir_ + "/log"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::vector<std::string> WsServer::events_of(const std::string& kind) const {
    std::vector<std::string> out;
    // Matches text instead of parsing, which relies on "event" being the first key and on no
    // spaces. The closing quote keeps a kind from matching a longer one that begins with it.
    const std::string prefix = "{\"event\":\"" + kind + "\"";
    for (auto& line : events())
        if (line.starts_with(prefix)) out.push_back(std::move(line));
    return out;
}

// Counts from the start of the log, not from the call: after 3 "recv" events, waiting for the next
// takes a count of 4. The log is checked before the time, so a limit of zero still looks once.
bool WsServer::wait_for(const std::string& kind, std::size_t count,
                        std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (events_of(kind).size() >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace lumavane::test
