// The customisation file's decoding and parsing, driven by arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/custom_client.hpp"
#include "zel_common/config/config_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lumavane::common::apply_custom_client_config(
        std::string_view(reinterpret_cast<const char*>(data), size));
    zel_common::config::reset_config_stores_for_test();
    return 0;
}
