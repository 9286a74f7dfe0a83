#include <mutex>

#include "capsel/hwcodec.hpp"
#include "zel_common/config/config_file.hpp"
#include "zel_common/config/toml.hpp"
#include "zel_common/log.hpp"

namespace capsel {
namespace {

constexpr const char* kTarget = "capsel::common::hwcodec";

// Never held together: set takes the record then the flag, get the flag then the record.
std::mutex config_mutex;
std::optional<HwCodecConfig> HWCODEC_CONFIG;
std::mutex set_mutex;
bool HWCODEC_CONFIG_SET = false;

HwCodecConfig deep_copy(const HwCodecConfig& c) {
    return {c.signature, clone_codec_infos(c.ram_encode), clone_codec_infos(c.ram_decode)};
}

}  // namespace

void set_hwcodec_config(std::string text) {
    auto parsed = parse_hwcodec_config(text);
    HwCodecConfig config = parsed ? std::move(*parsed) : HwCodecConfig{};
    ZLOG_INFO(kTarget, "set hwcodec config");
    ZLOG_DEBUG(kTarget, "{}", describe_hwcodec_config(config));
    std::string pretty = hwcodec_config_pretty(config);
    // A failure is logged by the store itself; the record is published all the same.
    (void)zel_common::config::store_config_file("_hwcodec", [&]() -> std::optional<std::string> {
        zel_common::config::TomlWriter w;
        w.string("config", pretty);
        if (!w.ok()) return std::nullopt;
        return w.text();
    });
    {
        std::lock_guard lock(config_mutex);
        HWCODEC_CONFIG = std::move(config);
    }
    std::lock_guard lock(set_mutex);
    HWCODEC_CONFIG_SET = true;
}

std::optional<HwCodecConfig> get_hwcodec_config() {
    {
        std::lock_guard lock(set_mutex);
        if (!HWCODEC_CONFIG_SET) return std::nullopt;
    }
    std::lock_guard lock(config_mutex);
    if (!HWCODEC_CONFIG) return std::nullopt;
    return deep_copy(*HWCODEC_CONFIG);
}

bool hwcodec_config_is_set() {
    std::lock_guard lock(set_mutex);
    return HWCODEC_CONFIG_SET;
}

namespace detail {
void reset_probe_guard_for_test();
}

void reset_hwcodec_for_test() {
    {
        std::lock_guard lock(config_mutex);
        HWCODEC_CONFIG.reset();
    }
    {
        std::lock_guard lock(set_mutex);
        HWCODEC_CONFIG_SET = false;
    }
    detail::reset_probe_guard_for_test();
}

}  // namespace capsel
