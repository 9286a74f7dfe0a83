/*
 * Resolves keys to virtual key codes and posts finished keyboard events. A unit key is looked up
 * in a fixed table and a raw key passes through, while a character is searched in the current
 * keyboard layout first and in a US table after that. The character maps built from layouts are
 * cached in the InputContext by input-source ID, and the context also owns the event source.
 * post_event is the last step for an event: it sets flags and mark, posts, and releases.
 */
#include "inpral/macos_impl.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "os/objc_runtime.hpp"
#include "zel_common/fatal.hpp"
#include "zel_common/log.hpp"
#include "zel_common/utf8.hpp"

namespace inpral {
namespace {

constexpr const char* kTarget = "inpral::macos::macos_impl";
constexpr std::uint16_t N = kNoKeyCode;

// By UnitKey order. VolumeUp and VolumeDown take the codes of those keys on the platform.
constexpr std::array<std::uint16_t, kUnitKeyCount> kUnitCodes = {
    58,  51,  57,  55,  59, 117, 125, 119, 53,  122,  // Alt .. F1
    109, 103, 111, 120, 99, 118, 96,  97,  98,  100,  // F10 .. F8
    101, 115, 123, 55,  58, 121, 116, 36,  124, 56,   // F9 .. Shift
    49,  55,  48,  126, 55, 82,  83,  84,  85,  86,   // Space .. Numpad4
    87,  88,  89,  91,  92, N,   71,  N,   N,   N,    // Numpad5 .. Hangul
    N,   N,   N,   N,   N,  N,   N,   N,   105, N,    // Junja .. Insert
    114, N,   N,   73,  72, 74,  N,   71,  54,  N,    // Help .. Apps
    67,  69,  78,  65,  75, 81,  76,  60,  62,  61,   // Multiply .. RightAlt
};

// US ANSI positions of characters 39 (') to 122 (z).
constexpr std::array<std::uint16_t, 122 - 39 + 1> kFallback = [] {
    std::array<std::uint16_t, 122 - 39 + 1> t{};
    // Characters in the range that get no entry below, such as 'A' to 'Z', stay at N and so report
    // no key code.
    t.fill(N);
    // The index is the character minus 39, so 'a' (97) lands in slot 58.
    auto set = [&t](char c, std::uint16_t code) { t[static_cast<std::size_t>(c - 39)] = code; };
    set('\'', 39);
    set(',', 43);
    set('-', 27);
    set('.', 47);
    set('/', 44);
    const std::uint16_t digits[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    for (int i = 0; i < 10; ++i) set(static_cast<char>('0' + i), digits[i]);
    set(';', 41);
    set('=', 24);
    set('[', 33);
    set('\\', 42);
    set(']', 30);
    set('`', 50);
    const std::uint16_t letters[] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                     45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
    for (int i = 0; i < 26; ++i) set(static_cast<char>('a' + i), letters[i]);
    return t;
}();

// The first character of UTF-16 text, none when the text is not valid.
std::optional<char32_t> first_char(const char16_t* text, std::size_t length) {
    // The loop runs on after the first character is found, because a broken surrogate pair later
    // in the text must still reject all of it.
    std::optional<char32_t> first;
    for (std::size_t i = 0; i < length; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return std::nullopt;
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (!first) first = c;
    }
    return first;
}

// The code the current layout gives `ch`, none when no input source answers.
std::optional<std::uint16_t> layout_code(InputContext& ctx, char32_t ch) {
    constexpr os::InputSourceKind kinds[] = {os::InputSourceKind::CurrentKeyboard,
                                             os::InputSourceKind::CurrentKeyboardLayout,
                                             os::InputSourceKind::CurrentAsciiCapableLayout};
    // The first source that has a layout decides. Later kinds are tried only when a source or its
    // layout is absent, not when the character is missing from the map.
    for (auto kind : kinds) {
        os::InputSourceRef source = os::copy_input_source(kind);
        if (!source) continue;
        const os::KeyboardLayoutData* layout = os::input_source_layout(source);
        if (!layout) {
            os::release_input_source(source);
            continue;
        }
        std::optional<std::uint16_t> code;
        auto id = os::input_source_id(source, 255);
        // Without a usable ID there is no cache key, so `code` stays empty and the caller turns to
        // the fallback table.
        if (id && zel_common::is_valid_utf8(*id)) {
            auto it = ctx.keyboard_maps.find(*id);
            // Built once per source ID; later lookups reuse the map instead of translating 128 key
            // codes again.
            if (it == ctx.keyboard_maps.end())
                it =
                    ctx.keyboard_maps.insert_or_assign(*id, create_keyboard_map(layout, *id)).first;
            if (auto c = it->second.find(ch); c != it->second.end()) code = c->second;
        }
        // Released only after the layout obtained through this source has been used.
        os::release_input_source(source);
        return code;
    }
    return std::nullopt;
}

}  // namespace

// Zeroing the other's event source leaves one owner, so its destructor does not release the handle
// a second time.
InputContext::InputContext(InputContext&& other) noexcept
    : event_source(std::exchange(other.event_source, 0)),
      keyboard_maps(std::move(other.keyboard_maps)),
      flags(other.flags),
      keep_flags(other.keep_flags),
      double_click_interval_ms(other.double_click_interval_ms),
      last_click(other.last_click),
      click_count(other.click_count) {}

InputContext& InputContext::operator=(InputContext&& other) noexcept {
    if (this != &other) {
        // The handle held so far must go before it is overwritten. The self-assignment check keeps
        // this from releasing the very handle that would then be kept.
        if (event_source) os::release_event_source(event_source);
        event_source = std::exchange(other.event_source, 0);
        keyboard_maps = std::move(other.keyboard_maps);
        flags = other.flags;
        keep_flags = other.keep_flags;
        double_click_interval_ms = other.double_click_interval_ms;
        last_click = other.last_click;
        click_count = other.click_count;
    }
    return *this;
}

InputContext::~InputContext() {
    if (event_source) os::release_event_source(event_source);
}

InputContext create_input_context() {
    InputContext ctx;
    auto reply = os::double_click_interval();
    if (reply.exception)
        zel_common::fatal(kTarget, fmt::format("Uncaught exception {}", *reply.exception));
    // A missing class or an interval that is not positive leaves the context's default in place.
    if (reply.class_found && reply.seconds > 0) {
        // Clamped to the 32-bit range, since converting a larger double would be undefined; 0.5
        // seconds becomes 500.
        double ms = std::clamp(reply.seconds * 1000.0, 0.0, 4294967295.0);
        ctx.double_click_interval_ms = static_cast<std::uint32_t>(ms);
        ZLOG_INFO(kTarget, "double click interval: {}ms", ctx.double_click_interval_ms);
    }
    ctx.event_source = os::event_source_create(os::kSourceStateCombinedSession);
    return ctx;
}

std::uint16_t unit_key_code(UnitKey key) {
    return kUnitCodes[static_cast<std::size_t>(key)];
}

std::uint16_t virtual_key_code(InputContext& ctx, const InputKey& key) {
    if (auto* u = std::get_if<UnitKey>(&key)) return unit_key_code(*u);
    if (auto* r = std::get_if<KeyRaw>(&key)) return r->code;
    return layout_key_code_for_char(ctx, std::get<KeyLayout>(key).ch);
}

std::uint16_t fallback_key_code(char32_t ch) {
    // Checked before the subtraction, which would otherwise wrap or index past the table.
    if (ch < 39 || ch > 122) return N;
    return kFallback[ch - 39];
}

std::uint16_t layout_key_code_for_char(InputContext& ctx, char32_t ch) {
    // Digits and these four would otherwise come out as their keypad keys.
    if ((ch >= U'0' && ch <= U'9') || ch == U'-' || ch == U'.' || ch == U'/' || ch == U'=')
        return fallback_key_code(ch);
    // Tests the optional, not the number, because code 0 is a real key ('a' on a US layout).
    if (auto code = layout_code(ctx, ch); code && *code != N) return *code;
    return fallback_key_code(ch);
}

// Inverts a layout, from key code to text, into a map from character to key code. Modifiers are
// passed as 0, so only characters typed without Shift or Option are found.
KeyboardMap create_keyboard_map(const os::KeyboardLayoutData* layout, std::string_view source_id) {
    ZLOG_INFO(kTarget, "Create keyboard map for {}", source_id);
    KeyboardMap map;
    std::uint32_t dead_key_state = 0;
    std::uint32_t kbd_type = os::keyboard_type();
    // Codes run upwards and a later one overwrites an earlier one, so the highest code wins for a
    // repeated character: '1' on 18 and on keypad 83 ends up as 83.
    for (std::uint16_t code = 0; code < 128; ++code) {
        char16_t text[4] = {};
        std::size_t length = 0;
        os::key_translate(layout, code, os::kKeyActionDisplay, 0, kbd_type,
                          os::kTranslateNoDeadKeys, &dead_key_state, 4, &length, text);
        if (length == 0) continue;
        // Text of several characters is filed under its first; invalid UTF-16 is skipped.
        if (auto c = first_char(text, length)) map[*c] = code;
    }
    return map;
}

// Takes over `event` and releases it, so the caller must not touch it afterwards.
void post_event(std::uint64_t flags, bool keep_flags, os::Event* event, std::uint16_t key_code) {
    if (key_code == 103) {
        // F11 keeps the flags it was created with unless some are asked for.
        if (!keep_flags && flags != 0) os::event_set_flags(event, flags);
    } else if (!keep_flags) {
        // Also applied when `flags` is 0, which clears modifiers the event was created with.
        os::event_set_flags(event, flags);
    }
    // Must precede the post, so that whatever receives the event can already read the mark.
    os::event_set_integer_field(event, os::kFieldSourceUserData, kSyntheticEventMark);
    os::event_post(os::kHidEventTap, event);
    os::release_event(event);
}

}  // namespace inpral
