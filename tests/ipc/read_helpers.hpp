// Reading outcomes as texts, so cases can be tables.
#pragma once

#include <string>
#include <string_view>

#include "ipc/data.hpp"

namespace lumavane::ipc::testing {

// "= <the message as the writer writes it>" or "! <error message>".
inline std::string outcome(std::string_view text) {
    auto r = read_data(text);
    if (!r) return "! " + r.error().message;
    return "= " + write_data(*r);
}

// The error with its position, or "ok".
inline std::string error_at(std::string_view text) {
    auto r = read_data(text);
    return r ? "ok" : r.error().to_string();
}

// The three envelope forms of one payload.
inline std::string tag_first(std::string_view variant, std::string_view c) {
    return "{\"t\":\"" + std::string(variant) + "\",\"c\":" + std::string(c) + "}";
}
inline std::string content_first(std::string_view variant, std::string_view c) {
    return "{\"c\":" + std::string(c) + ",\"t\":\"" + std::string(variant) + "\"}";
}
inline std::string array_form(std::string_view variant, std::string_view c) {
    return "[\"" + std::string(variant) + "\"," + std::string(c) + "]";
}

}  // namespace lumavane::ipc::testing
