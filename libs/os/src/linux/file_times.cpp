#include "os/file_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace os {

std::optional<std::chrono::system_clock::time_point> file_begin_time(const std::string& path) {
    // Linux reports the birth time through statx only, and only on file systems that keep it.
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0)
        return std::nullopt;
    const auto& ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    using Clock = std::chrono::system_clock;
    return Clock::time_point(
        std::chrono::seconds(ts.tv_sec) +
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace os
