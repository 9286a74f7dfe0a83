// The trusted-device list reader: any text is read or refused without a crash, and a list it
// reads is written as compact JSON that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zel_common/config/trusted_devices.hpp"

using namespace zel_common::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto list = parse_trusted_devices(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!list) return 0;
    auto back = parse_trusted_devices(serialize_trusted_devices(*list));
    if (!back || *back != *list) std::abort();
    return 0;
}
