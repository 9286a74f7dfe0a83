// Feeds arbitrary datagrams to the STUN reader and checks that whatever it accepts is written
// back, with and without a FINGERPRINT, to bytes that read again to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/stun_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace stun = lumavane::common::stun;
    auto message = stun::decode(std::span(data, size));
    if (!message) return 0;
    for (bool fingerprint : {false, true}) {
        auto again = stun::decode(stun::encode(*message, fingerprint));
        if (!again || !(*again == *message)) std::abort();
    }
    return 0;
}
