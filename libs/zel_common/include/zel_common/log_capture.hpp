// A sink for tests: while a CaptureSink is alive it receives every record that passes its own
// filter (TRACE and everything above by default), whether or not file logging is set up and
// whatever the file logger's filter says.
//
//   zel_common::log::CaptureSink capture;                 // or CaptureSink(Level::Info)
//   do_something();
//   EXPECT_TRUE(capture.contains("Failed to store 2 config: disk full"));
//   auto recs = capture.records_for("zel_common::config");
//   EXPECT_EQ(recs.at(0).level, Level::Error);
//   EXPECT_TRUE(capture.wait_for("server restart", std::chrono::seconds(5)));  // other threads
//
// Several sinks may be alive at once; each sees every record. Records are kept in the order
// they were logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zel_common/log.hpp"
#include "zel_common/log_file.hpp"  // set_clock, for fixed timestamps
#include "zel_common/log_filter.hpp"

namespace zel_common::log {

struct CapturedRecord {
    Level level;
    std::string target;
    std::string file;  // the source file as the statement gave it; empty when it gave none
    unsigned line;     // 0 when the statement gave none
    std::string message;
    // The whole line as the log file gets it, without the line end:
    // "[2026-03-01 10:00:00.000123 +00:00] WARN [src/ipc/auth.cpp:42] message"
    std::string formatted;
};

class CaptureSink {
  public:
    explicit CaptureSink(Level level = Level::Trace);
    explicit CaptureSink(Filter filter);
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<CapturedRecord> records() const;
    // Records whose target begins with `target_prefix`.
    std::vector<CapturedRecord> records_for(std::string_view target_prefix) const;
    // The message texts only, in order.
    std::vector<std::string> messages() const;

    // Whether / how often a record's message equals `message` exactly.
    bool contains(std::string_view message) const;
    std::size_t count(std::string_view message) const;

    // Waits until a record's message equals `message` (or one matches `pred`); false when the
    // time-out passes first.
    bool wait_for(std::string_view message, std::chrono::milliseconds timeout) const;
    bool wait_for(const std::function<bool(const CapturedRecord&)>& pred,
                  std::chrono::milliseconds timeout) const;

    void clear();

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zel_common::log
