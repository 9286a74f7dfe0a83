// The codec record's JSON: any text is read or refused without a crash, and a record it reads
// is written, compact and indented, as text that reads back the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capsel/hwcodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto record =
        capsel::parse_hwcodec_config(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record) return 0;
    auto compact = capsel::hwcodec_config_to_json(*record);
    if (!compact) std::abort();
    for (const auto& text : {*compact, capsel::hwcodec_config_pretty(*record)}) {
        auto back = capsel::parse_hwcodec_config(text);
        if (!back || !(*back == *record)) std::abort();
    }
    (void)capsel::describe_hwcodec_config(*record);
    return 0;
}
