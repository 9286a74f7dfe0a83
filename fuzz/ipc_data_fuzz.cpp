// Any text read as a message must come back unchanged through the writer; nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipc/data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumavane::ipc;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = read_data(text);
    if (!first) {
        (void)first.error().to_string();
        return 0;
    }
    std::string written = write_data(*first);
    auto again = read_data(written);
    if (!again || !(*again == *first) || write_data(*again) != written) std::abort();
    return 0;
}
