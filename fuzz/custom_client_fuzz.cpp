// The customisation file's parsing and applying, driven by arbitrary JSON-ish text: the input
// is encoded as the file holds it (Base64) before it is handed over, so the fuzzer's bytes
// reach the JSON handling instead of dying in the decoder.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/custom_client.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/paths.hpp"

namespace {

namespace cfg = zel_common::config;

// What the file may change goes back as it was after each input. The stores are emptied in
// place: resetting them would set aside and rebuild every store on every input, a heap that
// only grows and a leak check after each input.
void restore(const std::string& app_name) {
    for (auto* map :
         {&cfg::OVERRIDE_OPTIONS, &cfg::DEFAULT_OPTIONS, &cfg::OVERRIDE_LOCAL_OPTIONS,
          &cfg::DEFAULT_LOCAL_OPTIONS, &cfg::OVERRIDE_DISPLAY_OPTIONS,
          &cfg::DEFAULT_DISPLAY_OPTIONS, &cfg::BUILTIN_OPTIONS, &cfg::CUSTOM_CLIENT_OPTIONS})
        map->write([](cfg::OptionMap& m) { m.clear(); });
    cfg::set_app_name(app_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string app_name = cfg::app_name();
    std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating NUL
    lumavane::common::apply_custom_client_config(text);
    restore(app_name);
    return 0;
}
