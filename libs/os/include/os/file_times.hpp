// Times the file system keeps for a file.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace os {

// When the file at `path` (a symbolic link itself, not followed) was created, where the file
// system records that, else when it was last modified; none when neither can be read.
std::optional<std::chrono::system_clock::time_point> file_begin_time(const std::string& path);

}  // namespace os
