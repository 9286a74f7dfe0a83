// The hardware fingerprint: a SHA-512 digest over most of the selected machine facts, followed
// by two AES-128 blocks carrying the last 32 bytes of them (normally the padded device ID and
// MAC address). The facts are gathered once per process.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel_common/config/process_store.hpp"

namespace zel_common {

struct DeviceInfo {
    std::string eol = "\n";
    std::string endianness = "LE";
    std::string brand;
    std::string speed_max;
    std::string cores;
    std::string physical_cores;
    std::string mem_total = "0";
    std::string platform = "macos";
    std::string arch = "x86_64";
    std::string id;    // 16 bytes, space-padded
    std::string addr;  // 16 characters or more, "0"-padded
    bool operator==(const DeviceInfo&) const = default;
};

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::uint8_t, 16>;

// 64 bytes, or 96 when the selected facts are not empty.
Bytes device_fingerprint(const std::vector<std::string>& names);

// The pure computation over a given record.
Bytes fingerprint_of(const std::vector<std::string>& names, const DeviceInfo& info);

const DeviceInfo& device_info_once();
// Reads the facts now (processor list, physical cores, Config::id, route/networksetup or the
// primary MAC address).
DeviceInfo device_info();

// The text of the part `name` selects (exact, case-sensitive), none for any other name.
std::optional<std::string_view> device_info_part(std::string_view name, const DeviceInfo& info);

Block aes128_encrypt_block(const Block& block, const Block& key);
bool is_valid_mac_text(std::string_view text);
// The first "hh:hh:hh:hh:hh:hh" in `text` (hexadecimal digits of either case), as written.
std::optional<std::string> find_mac_text(std::string_view text);

// The version check's memo of finished fingerprints, keyed by the concatenated part names.
inline constinit config::ProcessStore<std::map<std::string, Bytes>> FINGERPRINT_CACHE;

}  // namespace zel_common
