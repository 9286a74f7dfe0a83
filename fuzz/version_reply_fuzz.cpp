// The version check's reply body: any text is read or refused without a crash, and a URL it
// reads comes back unchanged from a reply written around it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/version_check.hpp"
#include "zel_common/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using lumavane::common::parse_version_check_response;
    auto url =
        parse_version_check_response(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!url) {
        (void)url.error().full();
        return 0;
    }
    std::string object = "{\"url\":";
    zel_common::json::write_json_string(object, *url);
    object += "}";
    std::string array = "[";
    zel_common::json::write_json_string(array, *url);
    array += "]";
    for (const std::string& body : {object, array}) {
        auto again = parse_version_check_response(body);
        if (!again || *again != *url) std::abort();
    }
    return 0;
}
