/*
 * Keeps the voice-call input device and turns a change of it into a raised restart flag, which in
 * this code only the test reset lowers.
 */
#include "server/audio_service/audio_service.hpp"

#include "zel_common/config/process_store.hpp"
#include "zel_common/log.hpp"

namespace lumavane::server::audio_service {
namespace {

// Never held together with another lock.
constinit zel_common::config::ProcessStore<std::optional<std::string>> VOICE_CALL_INPUT_DEVICE;

}  // namespace

void restart_audio_service() {
    ZLOG_INFO("liblumavane::server::audio_service", "restart the audio service, freezing now...");
    if (!AUDIO_RESTART_REQUESTED.load()) AUDIO_RESTART_REQUESTED.store(true);
}

std::optional<std::string> voice_call_input_device() {
    return VOICE_CALL_INPUT_DEVICE.copy();
}

void put_voice_call_input_device(std::optional<std::string> device, bool replace) {
    // Without `replace`, a device already set wins and no restart is requested.
    if (!replace && voice_call_input_device()) return;
    // The comparison and the store share one lock, and the restart waits until the lock is
    // released. Storing an equal device requests nothing; storing none over a set device counts as
    // a change.
    const bool changed = VOICE_CALL_INPUT_DEVICE.write([&](std::optional<std::string>& current) {
        if (current == device) return false;
        current = std::move(device);
        return true;
    });
    if (changed) restart_audio_service();
}

void reset_for_test() {
    VOICE_CALL_INPUT_DEVICE.write([](std::optional<std::string>& device) { device.reset(); });
    AUDIO_RESTART_REQUESTED.store(false);
}

}  // namespace lumavane::server::audio_service
