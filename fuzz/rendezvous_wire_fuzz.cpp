// Feeds arbitrary bytes to the rendezvous envelope reader (and to the reader of the signed
// key-exchange parameters, which the server's signature covers) and checks that whatever it
// accepts is written back to bytes that read again to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/rendezvous_messages.hpp"

namespace {

template <class M>
void round_trip(std::span<const std::uint8_t> input) {
    auto first = lumavane::common::wire::parse<M>(input);
    if (!first) return;
    const auto written = lumavane::common::wire::write(*first);
    auto second = lumavane::common::wire::parse<M>(written);
    if (!second) std::abort();
    if (lumavane::common::wire::write(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    round_trip<lumavane::common::RendezvousEnvelope>(input);
    round_trip<lumavane::common::SignedKeyExchangeParams>(input);
    return 0;
}
