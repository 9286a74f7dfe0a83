// The table of files compiled in from resources/ (generated at build time).
#pragma once

#include <span>
#include <string_view>

namespace lumavane::platform::macos::detail {

struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
};

const std::span<const EmbeddedFile> embedded_files();

}  // namespace lumavane::platform::macos::detail
