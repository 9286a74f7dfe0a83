#include "server/input_service/input_service.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "inpral/macos_impl.hpp"
#include "os/event_post.hpp"
#include "os/main_queue.hpp"
#include "zel_common/log.hpp"

namespace lumavane::server::input_service {
namespace {

using Clock = std::chrono::steady_clock;
using inpral::UnitKey;
constexpr const char* kTarget = "liblumavane::server::input_service";
constexpr std::uint64_t kCharBase = 9999;

struct PressedKeyHash {
    std::size_t operator()(const PressedKey& k) const {
        if (auto* r = std::get_if<RawKey>(&k))
            return std::hash<std::uint64_t>{}((std::uint64_t{r->kind} << 16) | r->code) * 2;
        return std::hash<std::uint64_t>{}(std::get<KeyCode>(k).code) * 2 + 1;
    }
};

struct PressedKeys {
    std::mutex mutex;
    std::unordered_map<PressedKey, Clock::time_point, PressedKeyHash> keys;
};
PressedKeys& PRESSED_KEYS() {
    static auto* p = new PressedKeys;
    return *p;
}

std::mutex clock_mutex;
MonotonicClock key_clock;
Clock::time_point now() {
    std::lock_guard lock(clock_mutex);
    return key_clock ? key_clock() : Clock::now();
}

// Key numbers 1 to 75.
constexpr UnitKey kControlKeys[] = {
    UnitKey::Alt,      UnitKey::Backspace, UnitKey::CapsLock,  UnitKey::Control,   UnitKey::Delete,
    UnitKey::DownArrow, UnitKey::End,      UnitKey::Escape,    UnitKey::F1,        UnitKey::F10,
    UnitKey::F11,      UnitKey::F12,       UnitKey::F2,        UnitKey::F3,        UnitKey::F4,
    UnitKey::F5,       UnitKey::F6,        UnitKey::F7,        UnitKey::F8,        UnitKey::F9,
    UnitKey::Home,     UnitKey::LeftArrow, UnitKey::Meta,      UnitKey::Option,    UnitKey::PageDown,
    UnitKey::PageUp,   UnitKey::Return,    UnitKey::RightArrow, UnitKey::Shift,    UnitKey::Space,
    UnitKey::Tab,      UnitKey::UpArrow,   UnitKey::Numpad0,   UnitKey::Numpad1,   UnitKey::Numpad2,
    UnitKey::Numpad3,  UnitKey::Numpad4,   UnitKey::Numpad5,   UnitKey::Numpad6,   UnitKey::Numpad7,
    UnitKey::Numpad8,  UnitKey::Numpad9,   UnitKey::Cancel,    UnitKey::Clear,     UnitKey::Alt,
    UnitKey::Pause,    UnitKey::Kana,      UnitKey::Hangul,    UnitKey::Junja,     UnitKey::Final,
    UnitKey::Hanja,    UnitKey::Kanji,     UnitKey::Convert,   UnitKey::Select,    UnitKey::Print,
    UnitKey::Execute,  UnitKey::Snapshot,  UnitKey::Insert,    UnitKey::Help,      UnitKey::Sleep,
    UnitKey::Separator, UnitKey::Scroll,   UnitKey::NumLock,   UnitKey::RWin,      UnitKey::Apps,
    UnitKey::Multiply, UnitKey::Add,       UnitKey::Subtract,  UnitKey::Decimal,   UnitKey::Divide,
    UnitKey::Equals,   UnitKey::NumpadEnter, UnitKey::RightShift, UnitKey::RightControl,
    UnitKey::RightAlt,
};
static_assert(std::size(kControlKeys) == 75);

struct InputContextSlot {
    std::mutex mutex;
    std::optional<inpral::InputContext> ctx;
};
InputContextSlot& INPUT_CONTEXT() {
    static auto* slot = new InputContextSlot;
    return *slot;
}

struct RawEventSimulator {
    std::mutex mutex;
    std::optional<std::uint32_t> tap_location;
    os::EventSourceRef source = 0;
};
RawEventSimulator& raw_simulator() {
    static auto* sim = new RawEventSimulator;
    return *sim;
}

std::atomic<bool> key_release_done{false};

bool is_scalar_value(std::uint64_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void release_timed_out_key(const PressedKey& key) {
    if (auto* raw = std::get_if<RawKey>(&key)) {
        post_raw_key_release({raw->kind, raw->code});
        return;
    }
    std::uint64_t code = std::get<KeyCode>(key).code;
    inpral::InputKey input;
    if (code < kCharBase) {
        auto k = control_key(code);
        if (!k) return;
        input = *k;
    } else {
        std::uint64_t c = code - kCharBase;
        input = inpral::KeyLayout{is_scalar_value(c) ? static_cast<char32_t>(c) : U'\0'};
    }
    {
        auto& slot = INPUT_CONTEXT();
        std::lock_guard lock(slot.mutex);
        if (!slot.ctx) slot.ctx.emplace(inpral::create_input_context());
        auto& ctx = *slot.ctx;
        std::uint16_t vk = inpral::virtual_key_code(ctx, input);
        if (ctx.event_source)
            if (auto* event = os::create_keyboard_event(ctx.event_source, vk, false))
                inpral::post_event(ctx.flags, ctx.keep_flags, event, vk);
    }
    ZLOG_DEBUG(kTarget, "Fixed {} timeout", inpral::debug_string(input));
}

}  // namespace

std::optional<inpral::InputKey> control_key(std::uint64_t number) {
    if (number == 0 || number > std::size(kControlKeys)) return std::nullopt;
    return kControlKeys[number - 1];
}

void record_key_state(const PressedKey& key, bool down) {
    auto& p = PRESSED_KEYS();
    std::lock_guard lock(p.mutex);
    if (down)
        p.keys.insert_or_assign(key, now());
    else
        p.keys.erase(key);
}

void release_stuck_keys(bool force) {
    std::vector<std::pair<PressedKey, Clock::time_point>> entries;
    {
        auto& p = PRESSED_KEYS();
        std::lock_guard lock(p.mutex);
        if (p.keys.empty()) return;
        entries.assign(p.keys.begin(), p.keys.end());
    }
    for (auto& [key, down_at] : entries) {
        if (!force) {
            auto t = now();
            auto held = t > down_at ? std::chrono::duration_cast<std::chrono::milliseconds>(t - down_at)
                                    : std::chrono::milliseconds(0);
            if (held < kKeyDownTimeout) continue;
        }
        record_key_state(key, false);
        os::main_queue_async([key = key] { release_timed_out_key(key); });
    }
}

void fix_key_down_timeout_at_exit() {
    if (key_release_done.exchange(true)) return;
    release_stuck_keys(true);
    ZLOG_INFO(kTarget, "fix_key_down_timeout_at_exit");
}

void post_raw_key_release(const RawKeyRelease& release) {
    auto& sim = raw_simulator();
    std::lock_guard lock(sim.mutex);
    if (!sim.tap_location) return;
    if (release.kind != 4) return;  // only raw key codes convert
    if (!sim.source) sim.source = os::event_source_create(os::kSourceStatePrivate);
    if (auto* event = os::create_keyboard_event(sim.source, release.code, false)) {
        os::event_post(*sim.tap_location, event);
        os::release_event(event);
    }
}

void set_key_clock_for_test(MonotonicClock clock) {
    std::lock_guard lock(clock_mutex);
    key_clock = std::move(clock);
}

std::size_t pressed_key_count() {
    auto& p = PRESSED_KEYS();
    std::lock_guard lock(p.mutex);
    return p.keys.size();
}

bool is_key_pressed(const PressedKey& key) {
    auto& p = PRESSED_KEYS();
    std::lock_guard lock(p.mutex);
    return p.keys.contains(key);
}

void set_raw_event_tap_for_test(std::optional<std::uint32_t> location) {
    auto& sim = raw_simulator();
    std::lock_guard lock(sim.mutex);
    sim.tap_location = location;
}

void reset_input_service_for_test() {
    {
        auto& p = PRESSED_KEYS();
        std::lock_guard lock(p.mutex);
        p.keys.clear();
    }
    key_release_done = false;
    set_raw_event_tap_for_test(std::nullopt);
    auto& slot = INPUT_CONTEXT();
    std::lock_guard lock(slot.mutex);
    slot.ctx.reset();
}

}  // namespace lumavane::server::input_service
