/*
 * Runs a command to its end, feeding its standard input and collecting its two output streams
 * separately. Three pipes are made and handed to the spawn core, then a poll loop serves this side
 * of them until both outputs close or the deadline passes. A child that overruns is killed, and in
 * either case its exit status is collected last.
 */
#include "os/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "linux/spawn_core.hpp"
#include "os/fd.hpp"

namespace os {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends are close-on-exec, so the child keeps no stray copy of them. A child holding the write
// end of its own input would never see end-of-file there.
SysResult<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// This side of the child's three pipes: feeds its standard input and gathers what it prints.
struct Exchange {
    UniqueFd in, out, err;
    std::string_view stdin_left;

    void step_input() {
        ssize_t w = ::write(in.get(), stdin_left.data(), stdin_left.size());
        if (w > 0) stdin_left.remove_prefix(static_cast<std::size_t>(w));
        if (w < 0 || stdin_left.empty()) in.reset();
    }

    // One read for each readiness report, appended as it comes. End-of-file or a real error closes
    // the pipe, which is what lets the loop in run finish; an interrupted or empty read leaves it
    // open for the next round.
    void step_output(UniqueFd& from, std::string& into) {
        char buf[8192];
        ssize_t r = ::read(from.get(), buf, sizeof buf);
        if (r > 0)
            into.append(buf, static_cast<std::size_t>(r));
        else if (r == 0 || (errno != EINTR && errno != EAGAIN))
            from.reset();
    }

    // Until both output pipes have closed; false when the deadline passed first.
    bool run(CommandResult& result, std::optional<Clock::time_point> deadline) {
        // Input does not keep the loop going: once both outputs are closed, unsent input is
        // abandoned.
        while (out || err) {
            pollfd fds[3];
            int n = 0;
            if (out) fds[n++] = {out.get(), POLLIN, 0};
            if (err) fds[n++] = {err.get(), POLLIN, 0};
            if (in) fds[n++] = {in.get(), POLLOUT, 0};
            int wait_ms = -1;
            if (deadline) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
                // The remainder is cut to whole milliseconds, so 0.4 ms left counts as expired.
                if (left.count() <= 0) return false;
                wait_ms = static_cast<int>(left.count());
            }
            int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
            // A signal cut the wait short; going round again recomputes the time left instead of
            // restarting the full timeout.
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) break;
            for (int i = 0; i < n; ++i) {
                // Any event leads to a read or write, hang-ups and errors included, so a closed
                // pipe is noticed by the call's own result.
                if (!fds[i].revents) continue;
                if (fds[i].fd == in.get())
                    step_input();
                else if (fds[i].fd == out.get())
                    step_output(out, result.out);
                else
                    step_output(err, result.err);
            }
        }
        return true;
    }
};

}  // namespace

SysResult<CommandResult> run_command(const std::string& path, const std::vector<std::string>& args,
                                     const CommandOptions& options) {
    auto in = make_pipe();
    if (!in) return in.error();
    auto out = make_pipe();
    if (!out) return out.error();
    auto err = make_pipe();
    if (!err) return err.error();

    detail::SpawnRequest request{
        .path = path, .args = args, .env = options.env, .cwd = options.cwd};
    request.stdio = {in->read.get(), out->write.get(), err->write.get()};
    auto pid = detail::spawn_process(request);
    if (!pid) return pid.error();
    // Only the child's copies of these ends stay open, so the pipes end when it does.
    in->read.reset();
    out->write.reset();
    err->write.reset();

    Exchange exchange{std::move(in->write), std::move(out->read), std::move(err->read),
                      options.stdin_data};
    // With nothing to send, closing at once gives the child end-of-file instead of a read that
    // never returns.
    if (options.stdin_data.empty()) exchange.in.reset();
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;
    CommandResult result;
    if (!exchange.run(result, deadline)) {
        result.timed_out = true;
        ::kill(*pid, SIGKILL);
    }
    // A killed child is waited for as well, so a timed-out result still carries a status and the
    // output gathered so far.
    auto status = detail::wait_for_exit(*pid);
    if (!status) return status.error();
    result.status = *status;
    return result;
}

}  // namespace os
