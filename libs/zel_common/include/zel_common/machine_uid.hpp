// The machine identifier: the platform UUID text, read once and kept for the life of the
// process. While it cannot be read, the device's Ed25519 public key stands in for it (not
// cached, so a later successful read takes over).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zel_common/result.hpp"

namespace zel_common {

// The identifier's bytes, or the public key when it cannot be read. The first call runs
// `init_machine_uid`, which retries the read (16 times as root, else 8, 50 ms apart).
std::vector<std::uint8_t> platform_machine_id();
void init_machine_uid();

// Tests: how the identifier is read and how the retries sleep. An empty function keeps the
// default (os::machine_uuid, a real sleep, the effective user's name).
struct MachineUidHooks {
    std::function<Result<std::string>()> read;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::optional<std::string>()> user_name;
};
void set_machine_uid_hooks_for_test(MachineUidHooks hooks);
// Forgets the identifier, the one-time start and the failure count.
void reset_machine_uid_for_test();

}  // namespace zel_common
