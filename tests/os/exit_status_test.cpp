/*
 * Checks how a status holding either an exit code or a signal turns into words and into a raw wait
 * status, and how a raw one is read back.
 */
#include "os/exit_status.hpp"

#include <signal.h>

#include <string>

#include <gtest/gtest.h>

namespace os {
namespace {

TEST(ExitStatusTest, WordsAndWaitStatusOfExitsAndSignals) {
    struct Case {
        ExitStatus status;
        std::string words;
        int wait_status;
        bool success;
    };
    // The raw form has the exit code in its second byte and the signal in the low bits: code 1
    // gives 1 << 8 = 256, SIGKILL gives 9.
    const Case cases[] = {
        {{0, std::nullopt}, "exit status: 0", 0, true},
        {{1, std::nullopt}, "exit status: 1", 256, false},
        {{std::nullopt, SIGKILL}, "signal: 9 (SIGKILL)", 9, false},
        {{std::nullopt, SIGTERM}, "signal: 15 (SIGTERM)", 15, false},
        // a real-time signal has no name
        {{std::nullopt, SIGRTMIN + 1},
         "signal: " + std::to_string(SIGRTMIN + 1),
         SIGRTMIN + 1,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status.to_string(), c.words);
        EXPECT_EQ(c.status.wait_status(), c.wait_status);
        EXPECT_EQ(c.status.success(), c.success);
    }
    EXPECT_EQ(ExitStatus::from_wait_status(3 << 8), (ExitStatus{3, std::nullopt}));
    EXPECT_EQ(signal_name(SIGSEGV), "SEGV");
    // On Linux SIGIO and SIGPOLL are one number, so a single name has to serve both.
    EXPECT_EQ(signal_name(SIGIO), "POLL");
}

}  // namespace
}  // namespace os
