/*
 * Holds the current codec record for the process and a separate flag telling that one was set.
 * set_hwcodec_config parses the text, logs it, writes the codec file and then publishes the record
 * and the flag; get_hwcodec_config checks the flag before it copies the record out.
 */
#include "capsel/hwcodec.hpp"
#include "zel_common/config/config_file.hpp"
#include "zel_common/config/process_store.hpp"
#include "zel_common/config/toml.hpp"
#include "zel_common/log.hpp"

namespace capsel {
namespace {

constexpr const char* kTarget = "capsel::common::hwcodec";

// Never held together: set takes the record then the flag, get the flag then the record.
constinit zel_common::config::ProcessStore<std::optional<HwCodecConfig>> HWCODEC_CONFIG;
constinit zel_common::config::ProcessStore<bool> HWCODEC_CONFIG_SET;

HwCodecConfig deep_copy(const HwCodecConfig& c) {
    return {c.signature, clone_codec_infos(c.ram_encode), clone_codec_infos(c.ram_decode)};
}

}  // namespace

void set_hwcodec_config(std::string text) {
    auto parsed = parse_hwcodec_config(text);
    // A failed parse still replaces an earlier record, with signature 0 and empty lists.
    HwCodecConfig config = parsed ? std::move(*parsed) : HwCodecConfig{};
    ZLOG_INFO(kTarget, "set hwcodec config");
    ZLOG_DEBUG(kTarget, "{}", describe_hwcodec_config(config));
    // Built before the record is moved into the store below.
    std::string pretty = hwcodec_config_pretty(config);
    // A failure is logged by the store itself; the record is published all the same.
    (void)zel_common::config::store_config_file("_hwcodec", [&]() -> std::optional<std::string> {
        zel_common::config::TomlWriter w;
        w.string("config", pretty);
        if (!w.ok()) return std::nullopt;
        return w.text();
    });
    // The record goes in before the flag, so a caller that sees the flag newly set finds the
    // record already there.
    HWCODEC_CONFIG.write([&](auto& stored) { stored = std::move(config); });
    HWCODEC_CONFIG_SET.write([](bool& set) { set = true; });
}

std::optional<HwCodecConfig> get_hwcodec_config() {
    if (!hwcodec_config_is_set()) return std::nullopt;
    return HWCODEC_CONFIG.read([](const auto& stored) -> std::optional<HwCodecConfig> {
        // Flag and record are read in two steps, so a reset in between can leave the record empty.
        if (!stored) return std::nullopt;
        return deep_copy(*stored);
    });
}

bool hwcodec_config_is_set() {
    return HWCODEC_CONFIG_SET.copy();
}

namespace detail {
void reset_probe_guard_for_test();
}

void reset_hwcodec_for_test() {
    HWCODEC_CONFIG.write([](auto& stored) { stored.reset(); });
    HWCODEC_CONFIG_SET.write([](bool& set) { set = false; });
    detail::reset_probe_guard_for_test();
}

}  // namespace capsel
