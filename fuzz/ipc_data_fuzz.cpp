// Any text read as a message must come back unchanged through the writer, and the written
// text must read the same with its payload first and in the array form; nothing may crash.
// A cursor coordinate beyond the f32 range reads as infinite and is written as null, which
// no reader takes: such a message is only written, never compared.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/data.hpp"

namespace {

bool survives_writing(const lumavane::ipc::Data& d) {
    using namespace lumavane::ipc;
    if (auto* w = d.get_if<msg::Whiteboard>())
        if (auto* c = std::get_if<Cursor>(&w->value.second))
            return std::isfinite(c->x) && std::isfinite(c->y);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumavane::ipc;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = read_data(text);
    if (!first) {
        (void)first.error().to_string();
        return 0;
    }
    const std::string written = write_data(*first);
    if (!survives_writing(*first)) return 0;
    auto again = read_data(written);
    if (!again || !(*again == *first) || write_data(*again) != written) std::abort();

    const std::string head = "{\"t\":\"" + std::string(first->name()) + "\",\"c\":";
    if (written.compare(0, head.size(), head) == 0) {
        std::string c = written.substr(head.size(), written.size() - head.size() - 1);
        auto swapped = read_data("{\"c\":" + c + ",\"t\":\"" + std::string(first->name()) + "\"}");
        auto array = read_data("[\"" + std::string(first->name()) + "\"," + c + "]");
        if (!swapped || !(*swapped == *first) || !array || !(*array == *first)) std::abort();
    }
    return 0;
}
