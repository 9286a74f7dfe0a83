// The audio-restart request and the voice-call input device.
#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace lumavane::server::audio_service {

inline std::atomic<bool> AUDIO_RESTART_REQUESTED{false};

// Logs "restart the audio service, freezing now..." and raises the request.
void restart_audio_service();

// The input device used for voice calls; none when none is set.
std::optional<std::string> voice_call_input_device();

// Stores `device` (when `replace`, or when none is set yet) and restarts the audio service when
// it changed.
void put_voice_call_input_device(std::optional<std::string> device, bool replace);

// Tests only: forgets the device and lowers the request.
void reset_for_test();

}  // namespace lumavane::server::audio_service
