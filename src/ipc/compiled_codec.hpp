// The functions of a Compiled codec. Included only by the payload_codecs_*.cpp files, each of
// which instantiates the codecs it owns.
#pragma once

#include "ipc/payload_codecs.hpp"

namespace lumavane::ipc::codec {

template <class Engine>
bool Compiled<Engine>::json(Reader& r, type& out) {
    return Engine::json(r, out);
}

template <class Engine>
bool Compiled<Engine>::buffered(Reader& r, BufferedValue& v, type& out) {
    return Engine::buffered(r, v, out);
}

template <class Engine>
void Compiled<Engine>::write(std::string& out, const type& v) {
    Engine::write(out, v);
}

}  // namespace lumavane::ipc::codec
