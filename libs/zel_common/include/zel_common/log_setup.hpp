// Installs, once per process, the logger that writes every record passing the filter to the
// log files of one named part of the product (nothing goes to standard output or error).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zel_common::log {

class FileSink;

// Returned by the first set-up. Releasing it (destruction or release()) flushes the writers
// and stops the background writer thread; the installed logger stays and from then on
// writes each line directly.
class LogHandle {
  public:
    LogHandle(LogHandle&& other) noexcept : sink_(other.sink_) { other.sink_ = nullptr; }
    LogHandle& operator=(LogHandle&& other) noexcept;
    LogHandle(const LogHandle&) = delete;
    LogHandle& operator=(const LogHandle&) = delete;
    ~LogHandle() { release(); }

    void flush();
    void release();
    std::filesystem::path current_file() const;

  private:
    friend std::optional<LogHandle> setup_logging_in(const std::filesystem::path&, bool,
                                                     std::string_view);
    explicit LogHandle(FileSink* sink) : sink_(sink) {}
    FileSink* sink_;
};

// Logs into Config::log_dir joined with `name` (an absolute name replaces the directory, an
// empty one keeps it). The first call of the process does the work and returns the handle,
// or none when the logger cannot be built; every later call does nothing and returns none.
// The filter is LUMAVANE_LOG when that is set and valid, else the default filter. With
// `is_async` lines are handed to one writer thread; without, the logging thread writes them.
std::optional<LogHandle> setup_logging(bool is_async, std::string_view name);

// setup_logging with the log directory given instead of Config::log_dir; shares its once-flag.
std::optional<LogHandle> setup_logging_in(const std::filesystem::path& log_dir, bool is_async,
                                          std::string_view name);

}  // namespace zel_common::log
