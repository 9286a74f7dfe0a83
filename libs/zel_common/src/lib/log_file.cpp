/*
 * Writes log lines to one current file per directory and moves that file aside under a name
 * bearing its begin time. open() first retires a current file left by an earlier run, then begin()
 * starts a new one. From then on write() checks the size and day rules before each line and calls
 * rotate() when one fires. The descriptor, byte count and begin time are shared state that write()
 * guards with the mutex; rotate(), begin() and clean_up() take no lock themselves.
 */
#include "zel_common/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/file_times.hpp"

namespace zel_common::log {

namespace {

constexpr std::string_view kCurrentInfix = "_rCURRENT";
constexpr std::string_view kSuffix = ".log";

std::tm local_tm(SystemTime t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

// Folds the local year and day of year into one number, so a change of day shows as a plain
// inequality. 1 March 2024 has tm_yday 60 and gives 2024060; the factor 1000 leaves room for the
// highest tm_yday, 365.
int local_day(SystemTime t) {
    const std::tm tm = local_tm(t);
    return (tm.tm_year + 1900) * 1000 + tm.tm_yday;
}

// to_time_t truncates towards zero on some libraries; keep the sub-second part non-negative.
long micros_of(SystemTime t) {
    using namespace std::chrono;
    // For a time before the epoch the remainder is negative: a quarter second before it gives
    // -250000, which the next line turns into 750000.
    auto us = duration_cast<microseconds>(t.time_since_epoch()).count() % 1000000;
    return us < 0 ? us + 1000000 : us;
}

std::string errno_text(std::string_view what, int err) {
    return fmt::format("{}: {}", what, os::error_message(err));
}

// When the file was begun: its birth time where the file system keeps one, else its last
// modification.
SystemTime begin_time_of(const std::filesystem::path& path) {
    return os::file_begin_time(path.string()).value_or(now());
}

}  // namespace

// The sign is printed apart from the digits because integer division would lose it for offsets
// under an hour. An offset of -12600 seconds gives -210 minutes, then 210 / 60 = 3 and 210 % 60 =
// 30, printed as "-03:30".
std::string format_timestamp(SystemTime t) {
    const std::tm tm = local_tm(t);
    const long offset_min = tm.tm_gmtoff / 60;
    const long abs_min = offset_min < 0 ? -offset_min : offset_min;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros_of(t),
                       offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

// Appends to `out` without clearing it and adds no line end; the file sink adds that when it takes
// the record.
void format_line(std::string& out, SystemTime t, Level level, const char* file, unsigned line,
                 std::string_view message) {
    const char* shown = (file != nullptr && *file != '\0') ? file : "<unnamed>";
    fmt::format_to(std::back_inserter(out), "[{}] {} [{}:{}] {}", format_timestamp(t),
                   level_name(level), shown, line, message);
}

RotatingLogFile::RotatingLogFile(LogFileOptions options) : options_(std::move(options)) {}

RotatingLogFile::~RotatingLogFile() = default;

Result<std::unique_ptr<RotatingLogFile>> RotatingLogFile::open(LogFileOptions options,
                                                               SystemTime now) {
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);
    if (ec) {
        return Error(fmt::format("Failed to create log directory {}: {}", options.dir.string(),
                                 ec.message()));
    }
    std::unique_ptr<RotatingLogFile> file(new RotatingLogFile(std::move(options)));
    const auto current = file->current_path();
    struct stat st {};
    // lstat() looks at the entry itself, so even a dangling symbolic link under the current name
    // is moved away. begin() opens with O_NOFOLLOW and would fail on it.
    if (::lstat(current.c_str(), &st) == 0) {
        if (auto moved = file->move_to_rotated_name(begin_time_of(current)); !moved) {
            return std::move(moved).error();
        }
        // Needed only after a move, since only that adds a rotated file.
        file->clean_up();
    }
    if (auto begun = file->begin(now); !begun) return std::move(begun).error();
    return file;
}

std::filesystem::path RotatingLogFile::current_path() const {
    return options_.dir / (options_.base + std::string(kCurrentInfix) + std::string(kSuffix));
}

// Base "app" begun at 09:05:07 on 1 March 2024 gives "app_r2024-03-01_09-05-07.log". The
// fixed-width fields, largest unit first, make the order of names the order of time, which
// clean_up() relies on. Two files begun in the same second get the same name here;
// move_to_rotated_name() tells them apart.
std::string RotatingLogFile::rotated_name(SystemTime begun) const {
    const std::tm tm = local_tm(begun);
    return fmt::format("{}_r{:04}-{:02}-{:02}_{:02}-{:02}-{:02}{}", options_.base,
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, kSuffix);
}

Status RotatingLogFile::begin(SystemTime now) {
    const auto path = current_path();
    os::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return Error(errno_text(fmt::format("Failed to open {}", path.string()), errno));
    // Members change only once the open has succeeded, so on failure the caller still decides what
    // they hold.
    fd_ = std::move(fd);
    // Read from the file rather than set to zero: without O_TRUNC an existing file is continued,
    // and its bytes count towards the limit.
    size_ = file_size();
    begun_ = now;
    begun_day_ = local_day(now);
    return {};
}

Status RotatingLogFile::move_to_rotated_name(SystemTime begun) {
    const auto current = current_path();
    std::string name = rotated_name(begun);
    // Later candidates are built from this stem and not from the previous candidate, so the
    // endings do not pile up: first "X.log", then "X.restart-0001.log", then "X.restart-0002.log".
    const std::string stem = name.substr(0, name.size() - kSuffix.size());
    for (unsigned seq = 1;; ++seq) {
        const auto target = options_.dir / name;
        // link() refuses an existing name, so an older rotated file is never replaced.
        if (::link(current.c_str(), target.c_str()) == 0) {
            ::unlink(current.c_str());
            return {};
        }
        // Any error but a taken name, such as a file system without hard links, ends the search,
        // and a plain rename is tried instead.
        if (errno != EEXIST) {
            if (::rename(current.c_str(), target.c_str()) == 0) return {};
            return Error(errno_text(fmt::format("Failed to rotate {}", current.string()), errno));
        }
        name = fmt::format("{}.restart-{:04}{}", stem, seq, kSuffix);
    }
}

// Runs with the mutex held by write(). If the move fails, the current file keeps its name and
// begin() goes on appending to it.
void RotatingLogFile::rotate(SystemTime now) {
    fd_.reset();
    (void)move_to_rotated_name(begun_);
    clean_up();
    if (!begin(now)) {
        // Nothing to write to until the next rule fires; retry then rather than on every line.
        begun_ = now;
        // While there is no descriptor write() returns before counting bytes, so size_ stays at
        // zero and it is the change of day that brings the next attempt.
        begun_day_ = local_day(now);
        size_ = 0;
    }
}

void RotatingLogFile::clean_up() {
    const std::string prefix = options_.base + "_r";
    std::vector<std::string> rotated;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(options_.dir, ec)) {
        const std::string name = entry.path().filename().string();
        // The length test comes first so that indexing at prefix.size() stays in range. The digit
        // test leaves out the current file, whose name goes on with "CURRENT" after the same "_r".
        if (name.size() > prefix.size() + kSuffix.size() && name.starts_with(prefix) &&
            name[prefix.size()] >= '0' && name[prefix.size()] <= '9' && name.ends_with(kSuffix)) {
            rotated.push_back(name);
        }
    }
    // Also keeps the subtraction below from wrapping. With 5 rotated files and keep_rotated at 3,
    // the excess is 2 and the two oldest names go.
    if (rotated.size() <= options_.keep_rotated) return;
    // The names carry the begin time, so the newest sort last; a ".restart-" name sorts after
    // the plain one of the same second.
    std::sort(rotated.begin(), rotated.end());
    const std::size_t excess = rotated.size() - options_.keep_rotated;
    for (std::size_t i = 0; i < excess; ++i) {
        std::filesystem::remove(options_.dir / rotated[i], ec);
    }
}

void RotatingLogFile::write(std::string_view line, SystemTime now) {
    std::lock_guard lock(mutex_);
    // The size is tested before the line is added, so a file can pass the limit by one line: with
    // a limit of 100 and 90 bytes written, a 20-byte line still goes in, and the next call rotates
    // at 110. The day is compared for inequality, so a clock set back over midnight rotates too.
    if (size_ > options_.max_size || local_day(now) != begun_day_) rotate(now);
    if (!fd_) return;
    if (os::write_all(fd_.get(), line)) {
        size_ += line.size();
    } else {
        // A full or failing disk drops the line, there is nowhere to report it; what part of
        // it did reach the file still counts towards the size limit.
        size_ = file_size();
    }
}

std::uint64_t RotatingLogFile::file_size() const {
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace zel_common::log
