// Configuration file text: parsing and field-by-field reading never crash, and what the
// readers take from any document is written back as text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zel_common/config/config2.hpp"
#include "zel_common/config/config_file.hpp"
#include "zel_common/config/local_settings.hpp"

using namespace zel_common::config;

template <class R>
static void round_trip(const TomlValue& doc, zel_common::Result<R> (*read)(const TomlValue&),
                       std::optional<std::string> (*write)(const R&)) {
    auto record = read(doc);
    if (!record) return;
    auto text = write(*record);
    if (!text) std::abort();
    auto again = parse_toml(*text);
    if (!again) std::abort();
    auto back = read(*again);
    if (!back) std::abort();
    if constexpr (std::is_same_v<R, Config>) record->id.clear();
    if (!(*back == *record)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto doc = parse_toml(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc) return 0;
    round_trip<Config>(*doc, &read_config_record, &write_config_record);
    round_trip<Config2>(*doc, &read_config2_record, &write_config2_record);
    round_trip<LocalSettings>(*doc, &read_local_settings_record, &write_local_settings_record);
    return 0;
}
