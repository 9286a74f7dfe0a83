// Reading outcomes as texts, so cases can be tables.
#pragma once

#include <gtest/gtest.h>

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

// One payload case, read in the three forms. `direct` is the outcome with "t" first and in
// the array form (read straight from the text), `buffered` that of the "c"-first form when
// the paths differ (empty: as `direct`). An outcome is "= <payload as written>", or
// "! <message>" optionally followed by " @N": the error's column less the column where the
// payload begins, the same in every form for an error found in the payload's text. On the
// buffered path an error of a typed read stands at the end of the tag that follows the
// payload and carries no " @N"; a syntax error found while buffering keeps its place.
struct Case {
    std::string variant;
    std::string c;
    std::string direct;
    std::string buffered;
};

inline bool is_syntax_message(std::string_view m) {
    for (std::string_view s :
         {"EOF while parsing", "expected `", "expected ident", "expected value",
          "key must be a string", "trailing comma", "trailing characters",
          "recursion limit exceeded", "invalid escape", "invalid number", "number out of range",
          "control character", "lone leading surrogate", "unexpected end of hex escape",
          "invalid unicode code point"})
        if (m.substr(0, s.size()) == s) return true;
    return false;
}

// The outcome of `text` whose payload begins at byte `offset`, positions as above.
inline std::string located(std::string_view text, std::size_t offset, bool buffered) {
    auto r = read_data(text);
    if (r) return "= " + write_data(*r);
    const auto& e = r.error();
    std::string s = "! " + e.message;
    if (e.line != 1) return s + " @line " + std::to_string(e.line);
    if (buffered && e.column + 1 == text.size() && !is_syntax_message(e.message)) return s;
    return s + " @" + std::to_string(static_cast<long>(e.column) - static_cast<long>(offset));
}

inline std::string strip_at(std::string s) {
    auto at = s.rfind(" @");
    if (s.substr(0, 2) == "! " && at != std::string::npos) s.resize(at);
    return s;
}

inline void run_case(const Case& k) {
    auto expected = [&](std::string_view e) {
        if (e.substr(0, 2) == "= ") return "= " + tag_first(k.variant, e.substr(2));
        return std::string(e);
    };
    const std::string direct = expected(k.direct);
    std::string buffered = expected(k.buffered.empty() ? k.direct : k.buffered);
    // the buffered outcome: a typed-read error stands at the tag, a syntax error keeps its @N
    if (buffered.substr(0, 2) == "! ") {
        std::string message = strip_at(buffered).substr(2);
        if (!is_syntax_message(message))
            buffered = strip_at(buffered);
        else if (buffered.find(" @") == std::string::npos && direct.find(" @") != std::string::npos)
            buffered += direct.substr(direct.rfind(" @"));
    }
    const bool check_at = direct.find(" @") != std::string::npos;
    auto cmp = [&](std::string got) { return check_at ? got : strip_at(got); };
    const std::string head = "{\"t\":\"" + std::string(k.variant) + "\",\"c\":";
    const std::string arr = "[\"" + std::string(k.variant) + "\",";
    EXPECT_EQ(cmp(located(tag_first(k.variant, k.c), head.size(), false)), direct)
        << k.variant << " " << k.c;
    EXPECT_EQ(cmp(located(array_form(k.variant, k.c), arr.size(), false)), direct)
        << k.variant << " " << k.c << " (array form)";
    const bool check_at_b = buffered.find(" @") != std::string::npos || check_at;
    std::string got_b = located(content_first(k.variant, k.c), 5, true);
    EXPECT_EQ(check_at_b ? got_b : strip_at(got_b), buffered)
        << k.variant << " " << k.c << " (c first)";
}

template <std::size_t N>
void run(const Case (&cases)[N]) {
    for (const Case& k : cases) run_case(k);
}
inline void run(const Case* begin, const Case* end) {
    for (const Case* k = begin; k != end; ++k) run_case(*k);
}

}  // namespace lumavane::ipc::testing
