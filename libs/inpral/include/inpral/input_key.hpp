// The key enumeration of keyboard input: 80 keys without payload, then a key that types a
// character on the current layout and a key given by its raw platform code. Keyboard messages
// of the IPC catalogue carry it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace inpral {

// The 80 keys without payload, in their declaration order.
// clang-format off
#define INPRAL_UNIT_KEYS(X)                                                                   \
    X(Alt) X(Backspace) X(CapsLock) X(Command) X(Control) X(Delete) X(DownArrow) X(End)       \
    X(Escape) X(F1) X(F10) X(F11) X(F12) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8) X(F9)      \
    X(Home) X(LeftArrow) X(Meta) X(Option) X(PageDown) X(PageUp) X(Return) X(RightArrow)      \
    X(Shift) X(Space) X(Super) X(Tab) X(UpArrow) X(Windows) X(Numpad0) X(Numpad1) X(Numpad2)  \
    X(Numpad3) X(Numpad4) X(Numpad5) X(Numpad6) X(Numpad7) X(Numpad8) X(Numpad9) X(Cancel)    \
    X(Clear) X(Pause) X(Kana) X(Hangul) X(Junja) X(Final) X(Hanja) X(Kanji) X(Convert)        \
    X(Select) X(Print) X(Execute) X(Snapshot) X(Insert) X(Help) X(Sleep) X(Separator)         \
    X(VolumeUp) X(VolumeDown) X(Mute) X(Scroll) X(NumLock) X(RWin) X(Apps) X(Multiply) X(Add) \
    X(Subtract) X(Decimal) X(Divide) X(Equals) X(NumpadEnter) X(RightShift) X(RightControl)   \
    X(RightAlt)
// clang-format on

enum class UnitKey : std::uint8_t {
#define INPRAL_X(name) name,
    INPRAL_UNIT_KEYS(INPRAL_X)
#undef INPRAL_X
};
inline constexpr std::size_t kUnitKeyCount = 80;

struct KeyLayout {
    char32_t ch = 0;  // one Unicode scalar value
    bool operator==(const KeyLayout&) const = default;
};
struct KeyRaw {
    std::uint16_t code = 0;
    bool operator==(const KeyRaw&) const = default;
};
using InputKey = std::variant<UnitKey, KeyLayout, KeyRaw>;

// The variant name of a key without payload.
std::string_view unit_key_name(UnitKey key);

// The debugging form: "Escape", "Layout('a')", "Raw(12)".
std::string debug_string(const InputKey& key);

}  // namespace inpral
