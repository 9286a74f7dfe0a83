// Keyboard input sources and their Unicode key layouts, and the translation of a virtual key
// code into the text it types.
//
// The stand-in keeps up to three input sources (the current keyboard source, the current
// layout source and the current ASCII-capable layout source); a layout is the text each key
// types without modifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace os {

struct KeyboardLayoutData {
    std::map<std::uint16_t, std::u16string> keys;  // code -> UTF-16 text, no modifiers
};

enum class InputSourceKind { CurrentKeyboard, CurrentKeyboardLayout, CurrentAsciiCapableLayout };

using InputSourceRef = std::uint64_t;  // 0: none

InputSourceRef copy_input_source(InputSourceKind kind);
void release_input_source(InputSourceRef source);
// The Unicode key layout property; null when the source has none.
const KeyboardLayoutData* input_source_layout(InputSourceRef source);
// The input-source ID converted into a buffer of `capacity` bytes as UTF-8; none when it has no
// ID or it does not fit. The bytes are returned as converted (they need not be valid UTF-8).
std::optional<std::string> input_source_id(InputSourceRef source, std::size_t capacity);

std::uint32_t keyboard_type();  // LMGetKbdType

inline constexpr std::uint16_t kKeyActionDisplay = 3;
inline constexpr std::uint32_t kTranslateNoDeadKeys = 0x80000000u;
// UCKeyTranslate: writes up to `max_length` UTF-16 units into `text`; 0 is success.
std::int32_t key_translate(const KeyboardLayoutData* layout, std::uint16_t code,
                           std::uint16_t action, std::uint32_t modifiers, std::uint32_t kbd_type,
                           std::uint32_t options, std::uint32_t* dead_key_state,
                           std::size_t max_length, std::size_t* length, char16_t* text);

// Stand-in controls.
struct FakeInputSource {
    std::string id;
    std::optional<KeyboardLayoutData> layout;
};
void set_input_source(InputSourceKind kind, std::optional<FakeInputSource> source);
// US ANSI letters, digits and punctuation on their usual codes, keypad digits included.
KeyboardLayoutData us_layout();
std::size_t key_translations();  // calls of key_translate so far
std::size_t live_input_sources();
void reset_keyboard_layouts_for_test();

}  // namespace os
