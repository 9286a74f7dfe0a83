// The machine's and the accounts' identity facts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

using MacAddress = std::array<std::uint8_t, 6>;

// The platform UUID of the machine (Linux: /sys/class/dmi/id/product_uuid when readable, else
// /etc/machine-id), as text; none when neither can be read.
std::optional<std::string> machine_uuid();

// The system host name; empty when it cannot be read.
std::string host_name();

// The six-byte link-layer addresses of the interface-address list, in list order.
std::vector<MacAddress> mac_addresses();

// The primary MAC address: the first non-zero six-byte link-layer address; none when there is none.
std::optional<MacAddress> primary_mac_address();

struct PasswdEntry {
    std::string name;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string home;
    std::string shell;
};

std::optional<PasswdEntry> user_by_uid(std::uint32_t uid);
std::optional<PasswdEntry> user_by_name(std::string_view name);

// The user name of the effective user ID, trailing NULs removed; "Unknown" when it cannot be
// had or is not valid UTF-8.
std::string current_user_name();

// Replaces the facts above for this process, so tests can give a fixed machine. A field left
// empty keeps the real value; `reset_identity_override` restores the machine's own facts.
struct IdentityOverride {
    std::optional<std::string> machine_uuid;
    std::optional<std::string> host_name;
    std::optional<std::vector<MacAddress>> mac_addresses;
};
void set_identity_override(IdentityOverride facts);
void reset_identity_override();

}  // namespace os
