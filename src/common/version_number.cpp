/*
 * Turns a version text into a single integer, so that releases can be compared with ordinary
 * operators. version_to_number folds in the dot pieces from left to right and then adds the build
 * number, while parse_piece turns down text that is not a decimal number.
 */
#include "common/version_number.hpp"

#include <limits>
#include <optional>

namespace lumavane::common {
namespace {

// A decimal integer with an optional leading "+" that fits 64 bits.
std::optional<std::int64_t> parse_piece(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying: the division rounds down, so a value that passes keeps value
        // * 10 + digit within the signed maximum.
        if (value >
            (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::int64_t version_to_number(std::string_view version) {
    std::string_view release = version.substr(0, version.find('-'));
    std::optional<std::string_view> build;
    if (auto dash = version.find('-'); dash != std::string_view::npos) {
        std::string_view rest = version.substr(dash + 1);
        // Stops at a second dash, so "1.4.2-3-rc" has the build number 3.
        build = rest.substr(0, rest.find('-'));
    }
    std::uint64_t n = 0;
    std::uint64_t last = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = release.find('.', start);
        std::string_view piece = release.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        last = static_cast<std::uint64_t>(parse_piece(piece).value_or(0));
        n = n * 1000 + last;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The last piece is already in once, and nine more make ten: "1.4.2" gives 1004002 + 18 =
    // 1004020, and "1.4.2-3" gives 1004023.
    n += 9 * last;
    if (build)
        if (auto b = parse_piece(*build)) n += static_cast<std::uint64_t>(*b);
    return static_cast<std::int64_t>(n);
}

}  // namespace lumavane::common
