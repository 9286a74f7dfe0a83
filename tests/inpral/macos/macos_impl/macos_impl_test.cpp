/*
 * Exercises the macOS input code against fakes of the system: key codes for named, raw and
 * character keys, the double-click interval, and the posting of events. A context from
 * create_input_context carries the event source, the interval and one keyboard map per input
 * source, so repeated lookups through the same context share those maps. The fakes keep their
 * state outside the fixture, which resets them before and after each test; tests set up layouts or
 * replies first and then act.
 */
#include "inpral/macos_impl.hpp"

#include <gtest/gtest.h>

#include "os/event_post.hpp"
#include "os/keyboard_layout.hpp"
#include "os/objc_runtime.hpp"
#include "zel_common/log_capture.hpp"

namespace inpral {
namespace {

class InputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        os::reset_keyboard_layouts_for_test();
        os::reset_event_posting_for_test();
        os::reset_objc_runtime_for_test();
    }
    // The same resets run again so that layouts, posted events and replies set here do not reach
    // tests outside this fixture.
    void TearDown() override { SetUp(); }
    static void use_layout(std::string id, os::KeyboardLayoutData layout,
                           os::InputSourceKind kind = os::InputSourceKind::CurrentKeyboard) {
        os::set_input_source(kind, os::FakeInputSource{std::move(id), std::move(layout)});
    }
    zel_common::log::CaptureSink log_;
};

TEST_F(InputTest, UnitKeysMapToTheirVirtualKeyCodes) {
    // Written out independently of the implementation's table, in declaration order.
    const std::uint16_t expected[kUnitKeyCount] = {
        58,    51,    57,    55,    59,    117,   125,   119,   53,    122,   109, 103,
        111,   120,   99,    118,   96,    97,    98,    100,   101,   115,   123, 55,
        58,    121,   116,   36,    124,   56,    49,    55,    48,    126,   55,  82,
        83,    84,    85,    86,    87,    88,    89,    91,    92,    65535, 71,  65535,
        65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 105, 65535,
        114,   65535, 65535, 73,    72,    74,    65535, 71,    54,    65535, 67,  69,
        78,    65,    75,    81,    76,    60,    62,    61};
    auto ctx = create_input_context();
    int unmapped = 0;
    for (std::size_t i = 0; i < kUnitKeyCount; ++i) {
        auto key = static_cast<UnitKey>(i);
        EXPECT_EQ(virtual_key_code(ctx, key), expected[i]) << unit_key_name(key);
        unmapped += expected[i] == kNoKeyCode;
    }
    // The count catches a key that gains or loses its code in both tables at once.
    EXPECT_EQ(unmapped, 17);
    EXPECT_EQ(unit_key_name(UnitKey::RightAlt), "RightAlt");
    // Raw codes pass through unchanged, even 65535, which elsewhere means that there is no code.
    EXPECT_EQ(virtual_key_code(ctx, KeyRaw{0}), 0);
    EXPECT_EQ(virtual_key_code(ctx, KeyRaw{65535}), 65535);
    EXPECT_EQ(virtual_key_code(ctx, KeyRaw{1234}), 1234);
}

TEST_F(InputTest, CharactersTakeTheLayoutCodeElseTheFallbackTable) {
    auto us = os::us_layout();
    us.keys[41] = u"\u00e9";  // an accented letter where ';' usually is
    use_layout("com.example.keylayout.Test", us);
    auto ctx = create_input_context();
    // A layout map keeps the highest code for a character, so '=' would come out as 81 if the
    // layout were asked first; 24 shows that the table goes first here. For 'j' or '*' the answer
    // comes from the layout.
    struct Case {
        char32_t ch;
        std::uint16_t code;
    } cases[] = {
        {U'1', 18},  // from the table, never the keypad key typing it too
        {U'=', 24},  // idem (keypad 81 types it as well)
        {U'*', 67},  // only the keypad types it
        {U'a', 0},          {U'j', 38}, {U'\u00e9', 41},  // from the layout
        {U';', 41},          // the layout lost it; the table still knows its position
        {U'A', 65535},       // needs a modifier; table entry empty
        {U'\u00fc', 65535},  // above 122 and not on the layout
        {U'\r', 36},
    };
    for (auto c : cases)
        EXPECT_EQ(virtual_key_code(ctx, KeyLayout{c.ch}), c.code)
            << static_cast<std::uint32_t>(c.ch);
    // One map per input source, built once: 128 translations and one log line.
    EXPECT_EQ(os::key_translations(), 128u);
    // Ten lookups, misses included, share the map kept in the context; a miss must not trigger
    // another build.
    EXPECT_EQ(log_.count("Create keyboard map for com.example.keylayout.Test"), 1u);
    EXPECT_EQ(ctx.keyboard_maps.size(), 1u);
    // Each input source taken during the lookups has been released again.
    EXPECT_EQ(os::live_input_sources(), 0u);

    use_layout("com.example.keylayout.Other", os::us_layout());
    // The new source ID gets its own map, so the accented letter from the first layout is not
    // found, while the first map stays in the context.
    EXPECT_EQ(layout_key_code_for_char(ctx, U'\u00e9'), 65535);
    EXPECT_EQ(ctx.keyboard_maps.size(), 2u);
}

TEST_F(InputTest, HighestCodeTypingACharacterWins) {
    os::KeyboardLayoutData layout;
    layout.keys[3] = u"q";
    layout.keys[90] = u"q";
    layout.keys[4] = u"\xD800";  // a lone surrogate is skipped
    auto map = create_keyboard_map(&layout, "x");
    // The map is compared whole: 'q' on keys 3 and 90 leaves the single entry 90, and neither the
    // surrogate nor the empty keys add one.
    EXPECT_EQ(map, (KeyboardMap{{U'q', 90}}));
}

TEST_F(InputTest, WithoutAUsableInputSourceTheTableAnswers) {
    auto ctx = create_input_context();
    // The resets leave no input source, so 0 for 'a' comes from the table, and '*' has no code
    // because just the layout knew it.
    EXPECT_EQ(layout_key_code_for_char(ctx, U'a'), 0);
    EXPECT_EQ(layout_key_code_for_char(ctx, U'*'), 65535);
    EXPECT_EQ(layout_key_code_for_char(ctx, U'~'), 65535);

    // A source without layout data is passed over for the next kind.
    os::set_input_source(os::InputSourceKind::CurrentKeyboard, os::FakeInputSource{"k", {}});
    os::KeyboardLayoutData dvorak;
    dvorak.keys[1] = u"o";
    use_layout("dvorak", dvorak, os::InputSourceKind::CurrentKeyboardLayout);
    EXPECT_EQ(layout_key_code_for_char(ctx, U'o'), 1);

    // An ID that is not UTF-8 or does not fit the buffer ends the layout attempt.
    for (std::string id : {std::string("bad\xff"), std::string(255, 'x')}) {
        // Emptied first, so that the check below proves that the unusable ID added no map.
        ctx.keyboard_maps.clear();
        use_layout(id, dvorak);
        // The bad source sits in the first kind while the good one is still set for the second.
        // Code 31 is the table's answer; 1 would mean that the search had gone on to the next
        // kind.
        EXPECT_EQ(layout_key_code_for_char(ctx, U'o'), 31);
        EXPECT_TRUE(ctx.keyboard_maps.empty());
    }
    EXPECT_EQ(os::live_input_sources(), 0u);
}

TEST_F(InputTest, DoubleClickIntervalComesFromTheSystem) {
    // Seconds become milliseconds, and 1e12 is capped at the largest 32-bit value. A failed, zero
    // or negative reply gives the default of 500 without a log line, which is how the first row
    // differs from the default.
    struct Case {
        os::DoubleClickInterval reply;
        std::uint32_t ms;
        bool logged;
    } cases[] = {
        {{true, 0.5, {}}, 500, true},          {{true, 0.25, {}}, 250, true},
        {{true, 1e12, {}}, 4294967295u, true}, {{true, 0.0, {}}, 500, false},
        {{true, -1.0, {}}, 500, false},        {{false, 0.9, {}}, 500, false},
    };
    for (auto& c : cases) {
        log_.clear();
        os::set_double_click_interval(c.reply);
        auto ctx = create_input_context();
        EXPECT_EQ(ctx.double_click_interval_ms, c.ms);
        EXPECT_EQ(log_.contains(fmt::format("double click interval: {}ms", c.ms)), c.logged);
        EXPECT_NE(ctx.event_source, 0u);
        EXPECT_EQ(ctx.flags, 0u);
        EXPECT_FALSE(ctx.keep_flags);
    }
    os::set_event_source_creation_fails(true);
    // A failed event source does not stop the creation of the context; its handle is just 0.
    EXPECT_EQ(create_input_context().event_source, 0u);
}

TEST_F(InputTest, PostedEventsCarryTheMarkAndTheFlagsRule) {
    constexpr std::uint64_t kOwn = 0x20000;  // the flags an event is created with
    constexpr std::uint64_t kAsked = 0x100000;
    // With keep set, the event's own flags stay; otherwise flags that were asked for replace them.
    // With none asked for, code 103 still keeps its own flags while 104 has them cleared to 0.
    struct Case {
        std::uint16_t code;
        std::uint64_t flags;
        bool keep;
        std::uint64_t result;
    } cases[] = {
        {103, 0, false, kOwn}, {103, kAsked, false, kAsked}, {103, kAsked, true, kOwn},
        {104, 0, false, 0},    {104, kAsked, false, kAsked}, {104, kAsked, true, kOwn},
    };
    auto ctx = create_input_context();
    os::set_new_event_flags(kOwn);
    for (auto& c : cases) {
        os::reset_event_posting_for_test();
        // Set after the reset, since the event created next takes its flags from this value.
        os::set_new_event_flags(kOwn);
        auto* e = os::create_keyboard_event(ctx.event_source, c.code, false);
        ASSERT_NE(e, nullptr);
        post_event(c.flags, c.keep, e, c.code);
        auto posted = os::posted_events();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].event.flags, c.result) << c.code << " " << c.flags << " " << c.keep;
        EXPECT_EQ(posted[0].event.field(os::kFieldSourceUserData), 100);
        EXPECT_EQ(posted[0].location, os::kHidEventTap);
        EXPECT_FALSE(posted[0].key_down);
        // Nothing here releases the event, so a count of 0 shows that post_event does so after
        // posting.
        EXPECT_EQ(os::live_events(), 0u);
    }
}

TEST_F(InputTest, DebuggingFormOfKeys) {
    EXPECT_EQ(debug_string(UnitKey::Escape), "Escape");
    EXPECT_EQ(debug_string(KeyLayout{U'a'}), "Layout('a')");
    // NUL and the quote are escaped so that the quoted form stays readable, while other characters
    // such as the accented letter appear as they are.
    EXPECT_EQ(debug_string(KeyLayout{0}), "Layout('\\0')");
    EXPECT_EQ(debug_string(KeyLayout{U'\''}), "Layout('\\'')");
    EXPECT_EQ(debug_string(KeyLayout{U'\u00e9'}), "Layout('\u00e9')");
    EXPECT_EQ(debug_string(KeyRaw{12}), "Raw(12)");
}

}  // namespace
}  // namespace inpral
