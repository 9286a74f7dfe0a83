// Keyboard input on the macOS session: the input context, the virtual key code of each key,
// the code that types a character on the current keyboard layout, and the posting of a
// synthetic keyboard event. Every posted event carries kSyntheticEventMark in its source
// user-data field, by which privacy mode tells it from local hardware input.
//
// The context has no lock of its own: callers hold it exclusively for each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "inpral/input_key.hpp"
#include "os/event_post.hpp"
#include "os/keyboard_layout.hpp"

namespace inpral {

inline constexpr std::int64_t kSyntheticEventMark = 100;
inline constexpr std::uint16_t kNoKeyCode = 65535;

using KeyboardMap = std::map<char32_t, std::uint16_t>;

struct InputContext {
    InputContext() = default;
    InputContext(const InputContext&) = delete;
    InputContext& operator=(const InputContext&) = delete;
    InputContext(InputContext&& other) noexcept;
    InputContext& operator=(InputContext&& other) noexcept;
    ~InputContext();

    os::EventSourceRef event_source = 0;               // 0: it could not be created
    std::map<std::string, KeyboardMap> keyboard_maps;  // by input-source ID
    std::uint64_t flags = 0;
    bool keep_flags = false;
    std::uint32_t double_click_interval_ms = 500;
    std::optional<std::chrono::steady_clock::time_point> last_click;
    std::uint32_t click_count = 1;
};

InputContext create_input_context();

std::uint16_t virtual_key_code(InputContext& ctx, const InputKey& key);
// The code of a key without payload; kNoKeyCode for none.
std::uint16_t unit_key_code(UnitKey key);

std::uint16_t layout_key_code_for_char(InputContext& ctx, char32_t ch);
// The US ANSI position of characters 39 to 122; kNoKeyCode elsewhere.
std::uint16_t fallback_key_code(char32_t ch);

KeyboardMap create_keyboard_map(const os::KeyboardLayoutData* layout, std::string_view source_id);

// Stamps, posts at the HID tap and releases `event`.
void post_event(std::uint64_t flags, bool keep_flags, os::Event* event, std::uint16_t key_code);

}  // namespace inpral
