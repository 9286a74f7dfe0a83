#include "server/audio_service/audio_service.hpp"

#include <mutex>

#include "zel_common/log.hpp"

namespace lumavane::server::audio_service {
namespace {

std::mutex& device_lock() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& VOICE_CALL_INPUT_DEVICE() {
    static std::optional<std::string> device;
    return device;
}

}  // namespace

void restart_audio_service() {
    ZLOG_INFO("liblumavane::server::audio_service", "restart the audio service, freezing now...");
    if (!AUDIO_RESTART_REQUESTED.load()) AUDIO_RESTART_REQUESTED.store(true);
}

std::optional<std::string> voice_call_input_device() {
    std::lock_guard guard(device_lock());
    return VOICE_CALL_INPUT_DEVICE();
}

void put_voice_call_input_device(std::optional<std::string> device, bool replace) {
    if (!replace) {
        std::lock_guard guard(device_lock());
        if (VOICE_CALL_INPUT_DEVICE()) return;
    }
    {
        std::lock_guard guard(device_lock());
        if (VOICE_CALL_INPUT_DEVICE() == device) return;
        VOICE_CALL_INPUT_DEVICE() = std::move(device);
    }
    restart_audio_service();
}

void reset_for_test() {
    std::lock_guard guard(device_lock());
    VOICE_CALL_INPUT_DEVICE().reset();
    AUDIO_RESTART_REQUESTED.store(false);
}

}  // namespace lumavane::server::audio_service
