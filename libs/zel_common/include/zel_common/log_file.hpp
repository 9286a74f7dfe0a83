// The log line format and the day-and-size rotating log file. Times are handed in by the
// caller, so rotation can be driven by any clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "os/fd.hpp"
#include "zel_common/log.hpp"
#include "zel_common/result.hpp"

namespace zel_common::log {

using SystemTime = std::chrono::system_clock::time_point;
using NowFn = SystemTime (*)();

// The clock every record's timestamp is read from; null restores the system clock. For tests.
void set_clock(NowFn now);
SystemTime now();

// Local time as "%Y-%m-%d %H:%M:%S%.6f %:z", e.g. "2026-03-01 23:59:59.000250 +05:30".
std::string format_timestamp(SystemTime t);

// Appends "[{timestamp}] {LEVEL} [{file}:{line}] {message}" to `out`, without a line end; a null
// or empty file is written "<unnamed>".
void format_line(std::string& out, SystemTime t, Level level, const char* file, unsigned line,
                 std::string_view message);

struct LogFileOptions {
    std::filesystem::path dir;
    // File names are <base>_rCURRENT.log and <base>_r<begin time>.log.
    std::string base;
    // The current file is rotated once it has grown past this many bytes ...
    std::uint64_t max_size = 16 * 1024 * 1024;
    // ... or when the local calendar day has changed since it was begun; of the rotated files
    // only this many of the newest are kept.
    std::size_t keep_rotated = 90;
};

class RotatingLogFile {
  public:
    // Creates the directory, moves a current file left by an earlier run to its rotated name
    // and begins a new current file at `now`.
    static Result<std::unique_ptr<RotatingLogFile>> open(LogFileOptions options, SystemTime now);
    ~RotatingLogFile();
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    // Writes `line` (which carries its own line end) whole and unbuffered, after rotating if a
    // rule has fired. Safe from any thread: lines never interleave.
    void write(std::string_view line, SystemTime now);

    std::filesystem::path current_path() const;
    // "<base>_r<%Y-%m-%d_%H-%M-%S>.log" for a file begun at `begun`.
    std::string rotated_name(SystemTime begun) const;

  private:
    explicit RotatingLogFile(LogFileOptions options);
    Status begin(SystemTime now);
    void rotate(SystemTime now);
    Status move_to_rotated_name(SystemTime begun);
    void clean_up();
    std::uint64_t file_size() const;

    LogFileOptions options_;
    std::mutex mutex_;
    os::UniqueFd fd_;
    std::uint64_t size_ = 0;
    SystemTime begun_{};
    int begun_day_ = 0;  // local year * 1000 + day of year
};

}  // namespace zel_common::log
