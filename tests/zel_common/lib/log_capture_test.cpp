/*
 * Checks that a CaptureSink receives log records while it exists, and that levels are switched off
 * again once it is gone. The tests log through the macros or write(), then read the records back
 * from the sink. They cover the formatted line, escaping of control characters, filtering before
 * formatting, and records from another thread. The logger is shared by the process, so each sink
 * lives in a scope that ends with its test.
 */
#include "zel_common/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "log_test_util.hpp"

namespace zel_common::log {
namespace {

TEST(LogCaptureTest, SeesEveryLevelWithoutFileLoggingAndStopsWhenGone) {
    // With no sink and no log file even errors are turned away.
    EXPECT_FALSE(level_may_pass(Level::Error));
    {
        testing::ScopedTimeZone utc("UTC");
        // A fixed clock and time zone make the whole formatted line predictable; these seconds are
        // 2026-03-01 10:00:00 UTC.
        set_clock([] { return SystemTime(std::chrono::seconds(1772359200)); });
        CaptureSink capture;
        EXPECT_TRUE(level_may_pass(Level::Trace));
        // The next statement works out this line's number as its own minus one, so nothing may be
        // put between the two.
        ZLOG_TRACE("zel_common::config", "loaded {} entries", 3);
        const unsigned line = __LINE__ - 1;
        write(Level::Warn, "liblumavane::ipc", nullptr, 0, "no site");
        // Restored before the first assertion that can leave the test early, so the fixed clock
        // does not leak into others.
        set_clock(nullptr);

        auto recs = capture.records();
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0].level, Level::Trace);
        EXPECT_EQ(recs[0].target, "zel_common::config");
        EXPECT_EQ(recs[0].file, "tests/zel_common/lib/log_capture_test.cpp");
        EXPECT_EQ(recs[0].line, line);
        EXPECT_EQ(recs[0].message, "loaded 3 entries");
        EXPECT_EQ(recs[0].formatted,
                  fmt::format("[2026-03-01 10:00:00.000000 +00:00] TRACE "
                              "[tests/zel_common/lib/log_capture_test.cpp:{}] loaded 3 entries",
                              line));
        EXPECT_EQ(recs[1].file, "");
        EXPECT_TRUE(recs[1].formatted.ends_with("] WARN [<unnamed>:0] no site"));
        EXPECT_TRUE(capture.contains("no site"));
        // The records are selected by target prefix: "liblumavane" finds "liblumavane::ipc".
        EXPECT_EQ(capture.records_for("liblumavane").size(), 1u);
        EXPECT_EQ(capture.messages(), (std::vector<std::string>{"loaded 3 entries", "no site"}));
    }
    EXPECT_FALSE(level_may_pass(Level::Error));
}

// Escaping keeps one message on one line, so its text cannot pass for a second record. U+0085, the
// bytes C2 85, counts as a control character, while the broken bytes FF C2 are kept as they are.
TEST(LogCaptureTest, ControlCharactersOfMessagesAreEscaped) {
    CaptureSink capture;
    struct Case {
        std::string message, shown;
    } cases[] = {
        {"plain text, \"quoted\" and \\ kept", "plain text, \"quoted\" and \\ kept"},
        {"key\nforged line", "key\\nforged line"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"next line \xc2\x85 and csi \xc2\x9b", "next line \\u{85} and csi \\u{9b}"},
        {"\xc3\xa9t\xc3\xa9 \xff\xc2", "\xc3\xa9t\xc3\xa9 \xff\xc2"},  // UTF-8, broken bytes
    };
    for (const auto& c : cases) {
        // Without this the records of earlier cases would break the count of one.
        capture.clear();
        ZLOG_INFO("liblumavane::ipc", "{}", c.message);
        auto recs = capture.records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].message, c.shown);
        EXPECT_TRUE(recs[0].formatted.ends_with("] " + c.shown)) << recs[0].formatted;
    }
}

TEST(LogCaptureTest, OwnFilterDecidesAndStatementsBelowItAreNotFormatted) {
    // The proxy target passes from debug up, everything else from warn up. So the first two
    // statements below are dropped and the last two pass, which makes two formatted arguments.
    CaptureSink capture(*Filter::parse("warn,zel_common::proxy=debug"));
    int formatted = 0;
    auto counted = [&] {
        ++formatted;
        return "x";
    };
    ZLOG_DEBUG("zel_common::config", "{}", counted());
    ZLOG_TRACE("zel_common::proxy", "{}", counted());
    ZLOG_DEBUG("zel_common::proxy", "proxy {}", counted());
    ZLOG_WARN("zel_common::config", "config {}", counted());
    EXPECT_EQ(formatted, 2);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"proxy x", "config x"}));
}

TEST(LogCaptureTest, TwoSinksEachSeeRecordsAndWaitForOtherThreads) {
    CaptureSink all;
    CaptureSink errors(Level::Error);
    std::thread worker([] {
        ZLOG_INFO("liblumavane::updater", "[root-update] checking");
        ZLOG_ERROR("liblumavane::updater", "[root-update] failed (x{})", 2);
    });
    EXPECT_TRUE(all.wait_for("[root-update] failed (x2)", std::chrono::seconds(10)));
    // The wait above proves only that the first sink has the record; joining makes sure the second
    // has it too before it is checked.
    worker.join();
    EXPECT_EQ(all.count("[root-update] checking"), 1u);
    EXPECT_EQ(errors.messages(), (std::vector<std::string>{"[root-update] failed (x2)"}));
    // The info line was below this sink's level, so the wait must run out and return false.
    EXPECT_FALSE(errors.wait_for("[root-update] checking", std::chrono::milliseconds(1)));
    all.clear();
    EXPECT_TRUE(all.records().empty());
}

}  // namespace
}  // namespace zel_common::log
