/*
 * Reads the system's version from /etc/os-release and returns an empty string when it is missing
 * or not valid UTF-8. The first matching line decides.
 */
#include "os/os_version.hpp"

#include <fstream>

namespace os {
namespace {

// The lead byte gives the length, and each byte after it must start with the bits 10. For C3 A9,
// C3 means two bytes and A9 fits.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += len;
    }
    return true;
}

}  // namespace

// This build reads VERSION_ID of /etc/os-release.
std::string os_product_version() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("VERSION_ID=")) continue;
        // The key with its equals sign is 11 characters long.
        std::string value = line.substr(11);
        // The size check keeps a lone quote from counting as a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
        return valid_utf8(value) ? value : std::string{};
    }
    return {};
}

}  // namespace os
