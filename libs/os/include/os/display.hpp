// Display services: the online display list, gamma transfer tables, ColorSync restoration,
// reconfiguration callbacks and each display's UUID text.
//
// The stand-in holds a set of displays in memory. Tests put displays in place, make any step
// of one fail, change what the system shows (as when it restores the gamma by itself), and
// fire reconfiguration notifications; they read back each display's current tables and the
// calls made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace os::display {

using DisplayId = std::uint32_t;
using Error = std::int32_t;  // 0 is success

// Reconfiguration flags.
inline constexpr std::uint32_t kBeginConfiguration = 0x1;
inline constexpr std::uint32_t kSetMode = 0x8;
inline constexpr std::uint32_t kAdd = 0x10;
inline constexpr std::uint32_t kRemove = 0x20;

std::vector<DisplayId> online_displays();
std::uint32_t gamma_table_capacity(DisplayId display);
// Reads up to `capacity` samples of each table into the buffers; `samples` gets the count.
Error get_transfer_by_table(DisplayId display, std::uint32_t capacity, float* red, float* green,
                            float* blue, std::uint32_t* samples);
Error set_transfer_by_table(DisplayId display, std::uint32_t size, const float* red,
                            const float* green, const float* blue);
// Every display back to its ColorSync settings.
void restore_color_sync_settings();

using ReconfigurationCallback = void (*)(DisplayId display, std::uint32_t flags, void* user);
Error register_reconfiguration_callback(ReconfigurationCallback callback, void* user);
Error remove_reconfiguration_callback(ReconfigurationCallback callback, void* user);

// The display's UUID as CoreFoundation writes it ("68753A44-4D6F-1226-9C60-0050E4C00067");
// none when the display has none or it cannot be turned into text.
std::optional<std::string> display_uuid_text(DisplayId display);

// Stand-in controls.
struct Tables {
    std::vector<float> red, green, blue;
    bool operator==(const Tables&) const = default;
};
struct FakeDisplay {
    DisplayId id = 0;
    std::optional<std::string> uuid;
    std::uint32_t capacity = 256;
    Tables tables;        // what the display shows now; ColorSync restores `color_sync`
    Tables color_sync;    // left empty: the tables given at set-up
    Error get_error = 0;  // returned by every read of the tables
    Error set_error = 0;  // returned by every write of the tables
};
// A display with `samples` entries per table, ramping from 0 to 1.
FakeDisplay make_fake_display(DisplayId id, std::string uuid, std::uint32_t samples = 256);
void set_fake_displays(std::vector<FakeDisplay> displays);
// Adds or replaces a display (not notified; see fire_reconfiguration).
void put_fake_display(FakeDisplay display);
void remove_fake_display(DisplayId id);
std::optional<FakeDisplay> fake_display(DisplayId id);
// Calls every registered callback, on the calling thread.
void fire_reconfiguration(DisplayId display, std::uint32_t flags);
std::size_t reconfiguration_callbacks();
std::size_t color_sync_restores();
std::size_t table_writes();
void reset_displays_for_test();

}  // namespace os::display
