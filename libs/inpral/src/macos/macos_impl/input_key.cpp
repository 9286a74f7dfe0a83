/*
 * Turns an InputKey into readable text. debug_string picks the form by the alternative the variant
 * holds: a unit key prints its name from a table generated out of INPRAL_UNIT_KEYS, a layout key
 * prints its character quoted and escaped, and a raw key prints its number.
 */
#include "inpral/input_key.hpp"

#include <fmt/format.h>

namespace inpral {
namespace {

constexpr std::string_view kNames[] = {
#define INPRAL_X(name) #name,
    INPRAL_UNIT_KEYS(INPRAL_X)
#undef INPRAL_X
};
// unit_key_name indexes the table without a bounds check, so the key list and kUnitKeyCount must
// agree.
static_assert(std::size(kNames) == kUnitKeyCount);

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // Two bytes, for example U+00E9: 0xC0 | 3 gives 0xC3, then 0x80 | 0x29 gives 0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A character as a character literal shows it.
std::string char_literal(char32_t c) {
    switch (c) {
        case U'\0':
            return "\\0";
        case U'\t':
            return "\\t";
        case U'\n':
            return "\\n";
        case U'\r':
            return "\\r";
        case U'\'':
            return "\\'";
        case U'\\':
            return "\\\\";
        default:
            break;
    }
    if (c < 0x20 || c == 0x7F) return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    std::string out;
    append_utf8(out, c);
    return out;
}

}  // namespace

std::string_view unit_key_name(UnitKey key) {
    return kNames[static_cast<std::size_t>(key)];
}

std::string debug_string(const InputKey& key) {
    if (auto* u = std::get_if<UnitKey>(&key)) return std::string(unit_key_name(*u));
    if (auto* l = std::get_if<KeyLayout>(&key)) return "Layout('" + char_literal(l->ch) + "')";
    return fmt::format("Raw({})", std::get<KeyRaw>(key).code);
}

}  // namespace inpral
