// A child process the test talks to in lines over its standard input and output; killed and
// reaped when the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lumavane::test {

// Holds the child's process id and the parent's ends of two pipes: to_ feeds its standard input,
// from_ drains its standard output, and standard error stays the one inherited from the test.
// Output gathers in buffer_ until read_line cuts a line from it, and each line cut is also kept in
// lines_ for seen(). The value -1 marks a pipe end or process that is not there.
class LineProcess {
  public:
    // argv[0] must be a path, since execv does not search PATH. A program that cannot be started
    // ends the child with status 127, which the test notices as the end of the output.
    explicit LineProcess(std::vector<std::string> argv) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~LineProcess() {
        close_input();
        if (from_ >= 0) ::close(from_);
        // The check matters: kill with -1 would signal every process the user may signal. Waiting
        // after the kill leaves no zombie behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    bool write_line(const std::string& line) {
        std::string all = line + "\n";
        for (std::size_t done = 0; done < all.size();) {
            ssize_t n = ::write(to_, all.data() + done, all.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void close_input() {
        if (to_ >= 0) ::close(to_);
        // Makes a second call harmless, such as the destructor's after the test's own; the number
        // may by then belong to another descriptor.
        to_ = -1;
    }
    // The next line, or none at the end of the output or when `timeout` passes first.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // Buffered lines come before the clock, so a zero timeout can still yield one. From
            // "ready\npor" this returns "ready" and keeps "por".
            if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                lines_.push_back(line);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            // A time-out or an interrupted poll goes back to the deadline check above.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::read(from_, chunk, sizeof chunk);
            // At the end of the output, text without a closing newline stays in buffer_ and is not
            // returned.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Whether a line read so far, skipped ones included, equals `line`.
    bool seen(const std::string& line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // Lines until one begins with `prefix` (that one is returned).
    std::optional<std::string> read_until(const std::string& prefix,
                                          std::chrono::milliseconds timeout) {
        // One deadline covers all the lines together, so a chatty child cannot stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
            if (!line) return std::nullopt;
            if (line->starts_with(prefix)) return line;
        }
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
};

}  // namespace lumavane::test
