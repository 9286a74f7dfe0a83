/*
 * Remembers when each key went down and sends key-ups for keys that were left down. A key-down
 * stores the time and a key-up removes the entry; the release pass works on a copy of the table,
 * removes each key that is due and queues its release on the main queue. There the key's kind
 * decides the path: raw keys go to the raw-event simulator, key codes become an input key posted
 * through a shared input context. The table, the clock, the context and the simulator each have
 * their own lock.
 */
#include "server/input_service/input_service.hpp"

#include <atomic>
#include <unordered_map>
#include <vector>

#include "inpral/macos_impl.hpp"
#include "os/event_post.hpp"
#include "os/main_queue.hpp"
#include "zel_common/config/process_store.hpp"
#include "zel_common/log.hpp"

namespace lumavane::server::input_service {
namespace {

using Clock = std::chrono::steady_clock;
using inpral::UnitKey;
constexpr const char* kTarget = "liblumavane::server::input_service";
// Splits the key codes: 'a' (97) is stored as 10096, while a code below 9999 is looked up in the
// control-key table.
constexpr std::uint64_t kCharBase = 9999;

struct PressedKeyHash {
    std::size_t operator()(const PressedKey& k) const {
        // Kind and code are packed side by side, so kind 4 with code 2 hashes 0x40002. Doubling
        // makes raw keys even and the key codes below odd, which keeps equal numbers of the two
        // sorts apart.
        if (auto* r = std::get_if<RawKey>(&k))
            return std::hash<std::uint64_t>{}((std::uint64_t{r->kind} << 16) | r->code) * 2;
        return std::hash<std::uint64_t>{}(std::get<KeyCode>(k).code) * 2 + 1;
    }
};

using PressedKeys = std::unordered_map<PressedKey, Clock::time_point, PressedKeyHash>;
constinit zel_common::config::ProcessStore<PressedKeys> PRESSED_KEYS;

constinit zel_common::config::ProcessStore<MonotonicClock> g_key_clock;
Clock::time_point now() {
    return g_key_clock.read(
        [](const MonotonicClock& clock) { return clock ? clock() : Clock::now(); });
}

// Key numbers 1 to 75.
constexpr UnitKey kControlKeys[] = {
    UnitKey::Alt,        UnitKey::Backspace,    UnitKey::CapsLock, UnitKey::Control,
    UnitKey::Delete,     UnitKey::DownArrow,    UnitKey::End,      UnitKey::Escape,
    UnitKey::F1,         UnitKey::F10,          UnitKey::F11,      UnitKey::F12,
    UnitKey::F2,         UnitKey::F3,           UnitKey::F4,       UnitKey::F5,
    UnitKey::F6,         UnitKey::F7,           UnitKey::F8,       UnitKey::F9,
    UnitKey::Home,       UnitKey::LeftArrow,    UnitKey::Meta,     UnitKey::Option,
    UnitKey::PageDown,   UnitKey::PageUp,       UnitKey::Return,   UnitKey::RightArrow,
    UnitKey::Shift,      UnitKey::Space,        UnitKey::Tab,      UnitKey::UpArrow,
    UnitKey::Numpad0,    UnitKey::Numpad1,      UnitKey::Numpad2,  UnitKey::Numpad3,
    UnitKey::Numpad4,    UnitKey::Numpad5,      UnitKey::Numpad6,  UnitKey::Numpad7,
    UnitKey::Numpad8,    UnitKey::Numpad9,      UnitKey::Cancel,   UnitKey::Clear,
    UnitKey::Alt,        UnitKey::Pause,        UnitKey::Kana,     UnitKey::Hangul,
    UnitKey::Junja,      UnitKey::Final,        UnitKey::Hanja,    UnitKey::Kanji,
    UnitKey::Convert,    UnitKey::Select,       UnitKey::Print,    UnitKey::Execute,
    UnitKey::Snapshot,   UnitKey::Insert,       UnitKey::Help,     UnitKey::Sleep,
    UnitKey::Separator,  UnitKey::Scroll,       UnitKey::NumLock,  UnitKey::RWin,
    UnitKey::Apps,       UnitKey::Multiply,     UnitKey::Add,      UnitKey::Subtract,
    UnitKey::Decimal,    UnitKey::Divide,       UnitKey::Equals,   UnitKey::NumpadEnter,
    UnitKey::RightShift, UnitKey::RightControl, UnitKey::RightAlt,
};
static_assert(std::size(kControlKeys) == 75);

// Created on the first key release it is needed for.
constinit zel_common::config::ProcessStore<std::optional<inpral::InputContext>> INPUT_CONTEXT;

struct RawEventSimulator {
    // While this is none, raw releases are dropped and no source is created.
    std::optional<std::uint32_t> tap_location;
    // Created for the first release that needs it and then kept for later ones; the test reset
    // leaves it in place.
    os::EventSourceRef source = 0;
};
constinit zel_common::config::ProcessStore<RawEventSimulator> g_raw_simulator;

std::atomic<bool> key_release_done{false};

// Surrogates (0xD800 to 0xDFFF) and values above 0x10FFFF are not characters.
bool is_scalar_value(std::uint64_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Runs on the main queue, after the key has already left the table.
void release_timed_out_key(const PressedKey& key) {
    if (auto* raw = std::get_if<RawKey>(&key)) {
        post_raw_key_release({raw->kind, raw->code});
        return;
    }
    std::uint64_t code = std::get<KeyCode>(key).code;
    inpral::InputKey input;
    if (code < kCharBase) {
        auto k = control_key(code);
        // 0 and the numbers from 76 to 9998 have no key, so nothing is posted for them.
        if (!k) return;
        input = *k;
    } else {
        std::uint64_t c = code - kCharBase;
        // Code 10096 gives 97, 'a'. A value that is no character becomes U+0000 instead of an
        // invalid char32_t.
        input = inpral::KeyLayout{is_scalar_value(c) ? static_cast<char32_t>(c) : U'\0'};
    }
    INPUT_CONTEXT.write([&](std::optional<inpral::InputContext>& slot) {
        // Made inside the lock, so concurrent first uses cannot create two contexts.
        if (!slot) slot.emplace(inpral::create_input_context());
        auto& ctx = *slot;
        std::uint16_t vk = inpral::virtual_key_code(ctx, input);
        if (ctx.event_source)
            if (auto* event = os::create_keyboard_event(ctx.event_source, vk, false))
                inpral::post_event(ctx.flags, ctx.keep_flags, event, vk);
    });
    ZLOG_DEBUG(kTarget, "Fixed {} timeout", inpral::debug_string(input));
}

}  // namespace

std::optional<inpral::InputKey> control_key(std::uint64_t number) {
    // Numbers start at 1 and the array at 0: 1 gives the first entry, 75 the last. Testing 0 first
    // keeps number - 1 from wrapping round.
    if (number == 0 || number > std::size(kControlKeys)) return std::nullopt;
    return kControlKeys[number - 1];
}

void record_key_state(const PressedKey& key, bool down) {
    PRESSED_KEYS.write([&](PressedKeys& keys) {
        // A repeated key-down restarts the key's time, so a key that keeps repeating does not time
        // out. The clock is read while the table is locked, so a test clock must not use the
        // table.
        if (down)
            keys.insert_or_assign(key, now());
        else
            keys.erase(key);
    });
}

void release_stuck_keys(bool force) {
    // Copied because the loop removes entries through record_key_state, which locks the same table
    // and would invalidate iterators into it.
    auto entries = PRESSED_KEYS.read([](const PressedKeys& keys) {
        return std::vector<std::pair<PressedKey, Clock::time_point>>(keys.begin(), keys.end());
    });
    if (entries.empty()) return;
    for (auto& [key, down_at] : entries) {
        if (!force) {
            auto t = now();
            // A clock reading at or before the key-down counts as held for zero time.
            auto held = t > down_at
                            ? std::chrono::duration_cast<std::chrono::milliseconds>(t - down_at)
                            : std::chrono::milliseconds(0);
            // At 359999 ms the key stays, at 360000 ms it is released.
            if (held < kKeyDownTimeout) continue;
        }
        // Removed before the release is queued, so a later pass does not queue it again while the
        // main queue is still busy.
        record_key_state(key, false);
        // The task owns a copy of the key, because `entries` may be gone by the time it runs.
        os::main_queue_async([key = key] { release_timed_out_key(key); });
    }
}

void fix_key_down_timeout_at_exit() {
    // The exchange lets one caller through even when several arrive together; the others return
    // without waiting for it.
    if (key_release_done.exchange(true)) return;
    release_stuck_keys(true);
    ZLOG_INFO(kTarget, "fix_key_down_timeout_at_exit");
}

void post_raw_key_release(const RawKeyRelease& release) {
    g_raw_simulator.write([&](RawEventSimulator& sim) {
        if (!sim.tap_location) return;
        if (release.kind != 4) return;  // only raw key codes convert
        if (!sim.source) sim.source = os::event_source_create(os::kSourceStatePrivate);
        if (auto* event = os::create_keyboard_event(sim.source, release.code, false)) {
            os::event_post(*sim.tap_location, event);
            // The event is released after each post, while the source stays for the next one.
            os::release_event(event);
        }
    });
}

void set_key_clock_for_test(MonotonicClock clock) {
    g_key_clock.write([&](MonotonicClock& c) { c = std::move(clock); });
}

std::size_t pressed_key_count() {
    return PRESSED_KEYS.read([](const PressedKeys& keys) { return keys.size(); });
}

bool is_key_pressed(const PressedKey& key) {
    return PRESSED_KEYS.read([&](const PressedKeys& keys) { return keys.contains(key); });
}

void set_raw_event_tap_for_test(std::optional<std::uint32_t> location) {
    g_raw_simulator.write([&](RawEventSimulator& sim) { sim.tap_location = location; });
}

void reset_input_service_for_test() {
    PRESSED_KEYS.write([](PressedKeys& keys) { keys.clear(); });
    key_release_done = false;
    set_raw_event_tap_for_test(std::nullopt);
    INPUT_CONTEXT.write([](std::optional<inpral::InputContext>& slot) { slot.reset(); });
}

}  // namespace lumavane::server::input_service
