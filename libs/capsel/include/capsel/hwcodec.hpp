// The hardware-codec capability record: the encoders and decoders a separate check process
// found, under the signature its producer gave. The service keeps the last record it was
// handed for the life of the process, writes it to the codec file and hands out copies; the
// check itself is started here, at most once per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel_common/result.hpp"

namespace capsel {

enum class CodecFormat : std::uint8_t { H264, H265, VP8, VP9, AV1 };

enum class HwDeviceType : std::uint8_t {
    AV_HWDEVICE_TYPE_NONE,
    AV_HWDEVICE_TYPE_VDPAU,
    AV_HWDEVICE_TYPE_CUDA,
    AV_HWDEVICE_TYPE_VAAPI,
    AV_HWDEVICE_TYPE_DXVA2,
    AV_HWDEVICE_TYPE_QSV,
    AV_HWDEVICE_TYPE_VIDEOTOOLBOX,
    AV_HWDEVICE_TYPE_D3D11VA,
    AV_HWDEVICE_TYPE_DRM,
    AV_HWDEVICE_TYPE_OPENCL,
    AV_HWDEVICE_TYPE_MEDIACODEC,
    AV_HWDEVICE_TYPE_VULKAN,
};

std::string_view codec_format_name(CodecFormat format);
std::string_view hwdevice_type_name(HwDeviceType type);

struct CodecInfo {
    std::string name;
    std::optional<std::string> mc_name;  // never read from or written to JSON
    CodecFormat format = CodecFormat::H264;
    std::int32_t priority = 0;
    HwDeviceType hwdevice = HwDeviceType::AV_HWDEVICE_TYPE_NONE;
    bool operator==(const CodecInfo&) const = default;
};

struct HwCodecConfig {
    std::uint64_t signature = 0;
    std::vector<CodecInfo> ram_encode;
    std::vector<CodecInfo> ram_decode;
    bool operator==(const HwCodecConfig&) const = default;
};

// JSON forms. The object form takes its members in any order; the array form gives them by
// position. The failure texts are for tests only.
zel_common::Result<HwCodecConfig> parse_hwcodec_config(std::string_view text);
// Two-space indented, as the codec file holds it.
std::string hwcodec_config_pretty(const HwCodecConfig& config);
// Compact, as IPC replies carry it.
zel_common::Result<std::string> hwcodec_config_to_json(const HwCodecConfig& config);
// Every field, mc_name included.
std::string describe_hwcodec_config(const HwCodecConfig& config);
std::vector<CodecInfo> clone_codec_infos(const std::vector<CodecInfo>& infos);

// The store. A text that does not parse stores and publishes the empty record.
void set_hwcodec_config(std::string text);
std::optional<HwCodecConfig> get_hwcodec_config();
bool hwcodec_config_is_set();

// The probe: starts the check process once per process unless "enable-hwcodec" is "N" or a
// record has already been set. Returns at once.
void check_hwcodec_config();
// The probe thread's body: the check process is given 30 s and then killed.
void run_hwcodec_probe();

// Tests.
struct HwcodecProbeHooks {
    std::function<std::optional<std::string>()> executable;  // empty: the running executable
    std::function<void(std::chrono::milliseconds)> sleep;    // empty: a real sleep
    std::function<void()> probe_thread_started;              // told once the thread is started
};
void set_hwcodec_probe_hooks_for_test(HwcodecProbeHooks hooks);
// The record unset and the once-guard open again.
void reset_hwcodec_for_test();

}  // namespace capsel
