// The close request in a product process of each kind: a child process is sent `Close` and
// its exit status, timing and what the close sequence did are read back.
#include "ipc/close_request.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "os/command.hpp"

// Declared at global scope because inside the namespace it would name a different variable from
// the C library's.
extern char** environ;

namespace lumavane::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one child run left behind. The exit code stays -1 when the child could not be run or did
// not end with an exit code, which no expected status equals.
struct Outcome {
    int exit_code = -1;
    std::map<std::string, long> report;
    fs::path launched;  // written by the relaunched application
    std::string socket_dir;
};

class CloseRequest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/close-request-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        for (const auto& d : socket_dirs_) fs::remove_all(d);
        fs::remove_all(dir_);
    }

    // Runs the child under `args` with its own HOME, system root and application name.
    Outcome run(const std::vector<std::string>& args) {
        // The counter separates runs within one test: the first gets a name ending in x0, the next
        // x1, so their homes, sockets and reports never mix.
        const std::string app =
            "CloseTest" + std::to_string(::getpid()) + "x" + std::to_string(runs_++);
        const fs::path home = dir_ / (app + "-home"), root = dir_ / (app + "-root");
        fs::create_directories(home);
        // The application bundle that `open` relaunches: it notes that it ran.
        const fs::path macos = root / "Applications" / (app + ".app") / "Contents" / "MacOS";
        fs::create_directories(macos);
        // The script writes to the parent of its own directory, which is Contents, the place that
        // outcome.launched points to. The temporary stream closes at the end of this statement, so
        // the file is complete before anything executes it.
        std::ofstream(macos / app)
            << "#!/bin/sh\ndate +%s%3N > \"$(dirname \"$0\")/../launched\"\n";
        fs::permissions(macos / app,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        Outcome outcome;
        outcome.launched = macos.parent_path() / "launched";
        outcome.socket_dir = "/tmp/" + app + "-" + std::to_string(::geteuid());
        // Noted before the child starts, so that TearDown removes the directory even if the run
        // fails.
        socket_dirs_.push_back(outcome.socket_dir);
        const fs::path report = dir_ / (app + ".report");

        os::CommandOptions options;
        // The child gets the parent's environment with HOME and the system root left out and added
        // anew below. With both entries present, a lookup would usually find the parent's value
        // first.
        options.env.emplace();
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("LUMAVANE_SYSTEM_ROOT=", 0) != 0)
                options.env->push_back(entry);
        }
        options.env->push_back("HOME=" + home.string());
        options.env->push_back("LUMAVANE_SYSTEM_ROOT=" + root.string());
        options.env->push_back("CLOSE_APP_NAME=" + app);
        options.env->push_back("CLOSE_REPORT=" + report.string());
        options.timeout = 60s;
        auto done = os::run_command(LUMAVANE_CLOSE_REQUEST_CHILD, args, options);
        // The message is only evaluated when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(done) << done.error().message();
        if (!done) return outcome;
        EXPECT_FALSE(done->timed_out);
        outcome.exit_code = done->status.code.value_or(-1);
        std::ifstream in(report);
        // Each line is a name and a number: "key_ups_posted=2" becomes the entry key_ups_posted
        // with value 2. Lines without an equals sign are passed over.
        for (std::string line; std::getline(in, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos)
                outcome.report[line.substr(0, eq)] = std::stol(line.substr(eq + 1));
        }
        // A key missing from the map reads as 0 through operator[], so an empty report must fail
        // here and not pass for a row of zeros.
        EXPECT_FALSE(outcome.report.empty()) << done->err;
        return outcome;
    }

    // Polls because the relaunched application is a process of its own and may write its note
    // after the child has ended. The path is looked at before the deadline is, so even a zero
    // timeout gets one look.
    static bool appears(const fs::path& path, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!fs::exists(path)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    fs::path dir_;
    std::vector<std::string> socket_dirs_;
    int runs_ = 0;
};

TEST_F(CloseRequest, TheMainProcessRelaunchesTheApplicationAndEnds) {
    auto o = run({});
    // Exit statuses keep eight bits, so exit(-1) is seen by the parent as 255.
    EXPECT_EQ(o.exit_code, 255);
    auto& r = o.report;
    EXPECT_EQ(r["logged_close"], 1);
    EXPECT_EQ(r["logged_key_release"], 1);
    // Both held keys released on the main thread while the sequence slept.
    EXPECT_EQ(r["pressed_keys"], 0);
    EXPECT_EQ(r["key_ups_posted"], 2);
    // Not the server process: privacy mode is left to the process's end.
    EXPECT_EQ(r["privacy_active"], 1);
    EXPECT_EQ(r["socket_exists"], 0);
    EXPECT_GE(r["elapsed_ms"], 1800);
    EXPECT_EQ(r["terminate_requests"], 1);
    // The sleep is the run time's timer: another connection was answered meanwhile.
    EXPECT_GE(r["served_meanwhile_ms"], 0);
    // An answer within 1.5 s falls inside the first sleep; a sleep that blocked the thread would
    // have delayed it past that.
    EXPECT_LT(r["served_meanwhile_ms"], 1500);
    // Relaunched after the first 1.5 s.
    ASSERT_TRUE(appears(o.launched, 10s));
    // The shell creates the file before date has written to it, so it can exist and still be
    // empty. The loop reopens it until a number can be read.
    long launched_ms = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !(std::ifstream(o.launched) >> launched_ms) &&
         std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    // Both times are wall-clock milliseconds, because they come from two different processes.
    EXPECT_GE(launched_ms - r["close_sent_unix_ms"], 1500);
}

TEST_F(CloseRequest, TheServerProcessTurnsPrivacyModeOffAndEndsAtOnce) {
    auto o = run({"--server"});
    EXPECT_EQ(o.exit_code, 255);
    auto& r = o.report;
    EXPECT_EQ(r["logged_close"], 1);
    EXPECT_EQ(r["privacy_active"], 0);
    // The key-ups queued two steps earlier are sent before the process ends.
    EXPECT_EQ(r["pressed_keys"], 0);
    EXPECT_EQ(r["key_ups_posted"], 2);
    EXPECT_EQ(r["socket_exists"], 1);
    EXPECT_EQ(r["terminate_requests"], 0);
    // Here -1 means that no other connection was answered, in contrast to the main process, where
    // the value must be at least 0.
    EXPECT_EQ(r["served_meanwhile_ms"], -1);
    // Less than the main process's first sleep, so the sequence cannot have gone through it.
    EXPECT_LT(r["elapsed_ms"], 1500);
    EXPECT_FALSE(fs::exists(o.launched));
}

TEST_F(CloseRequest, AnyOtherProcessReleasesTheKeysAndEndsAtOnce) {
    for (const char* arg : {"--tray", "--cm"}) {
        auto o = run({arg});
        EXPECT_EQ(o.exit_code, 255) << arg;
        auto& r = o.report;
        EXPECT_EQ(r["key_ups_posted"], 2) << arg;
        // Unlike the server process, these leave privacy mode as it was.
        EXPECT_EQ(r["privacy_active"], 1) << arg;
        EXPECT_EQ(r["socket_exists"], 1) << arg;
        EXPECT_EQ(r["terminate_requests"], 0) << arg;
        EXPECT_LT(r["elapsed_ms"], 1500) << arg;
    }
}

TEST(SleepSecs, CompletesAfterItsTimeOnTheRunTime) {
    boost::asio::io_context io(1);
    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    auto body = [&]() -> boost::asio::awaitable<void> {
        co_await sleep_secs(0.05f);
        co_await sleep_secs(0.0f);
        done = true;
    };
    // Rethrowing makes the exception leave io.run() and fail the test; otherwise it would be lost.
    boost::asio::co_spawn(io, body(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    // run() returns once no work is left, so this also shows that a sleep of zero seconds
    // completes.
    EXPECT_TRUE(done);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace lumavane::ipc
