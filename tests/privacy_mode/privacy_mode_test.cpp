/*
 * Tests who may switch privacy mode on and off, how the implementation is chosen from an option,
 * and how closing a connection ends the mode, all against fake displays. The tests drive either a
 * MacPrivacyMode of their own or the shared object behind ACTIVE_PRIVACY_MODE, which they reach
 * through its read and write calls. After a step they compare two things that can differ when a
 * native switch fails: the owner recorded in the object and the state of the native layer. The
 * fixture gives each test a new home directory and resets the stores, the option cache and the
 * shared object around it.
 */
#include "privacy_mode/privacy_mode.hpp"

#include <cstdlib>
#include <filesystem>

#include "support/privacy_fixture.hpp"
#include "ui_interface/ui_interface.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/records.hpp"

namespace lumavane::privacy_mode {
namespace {

namespace display = os::display;
using zel_common::config::Config;

class Registry : public testing::PrivacyTest {
  protected:
    void SetUp() override {
        PrivacyTest::SetUp();
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/privacy-test-XXXXXX";
        home_ = ::mkdtemp(tmpl);
        ::setenv("HOME", home_.c_str(), 1);
        zel_common::config::reset_config_stores_for_test();
        ui_interface::refresh_ui_options_cache();
        reset_privacy_mode_for_test();
        displays(1);
    }
    void TearDown() override {
        reset_privacy_mode_for_test();
        zel_common::config::reset_config_stores_for_test();
        ui_interface::refresh_ui_options_cache();
        std::filesystem::remove_all(home_);
        PrivacyTest::TearDown();
    }
    // Asks the native layer and not the object, so a test can catch an owner that disagrees with
    // the real state.
    static bool native_on() { return macos::native_privacy_snapshot().active; }
    // The fake display is copied, changed and put back; changing the copy alone would have no
    // effect. While the error is set, switching on fails as well as switching off.
    static void fail_restores(bool fail) {
        auto d = *display::fake_display(1);
        d.set_error = fail ? 1001 : 0;
        display::put_fake_display(d);
    }
    std::string home_;
};

// Success yields no text, so comparing with an expected message also fails when the call
// unexpectedly succeeds.
std::string error_of(const zel_common::Status& s) {
    return s ? "" : s.error().full();
}
std::string error_of(const zel_common::Result<bool>& r) {
    return r ? "" : r.error().full();
}

TEST_F(Registry, OwnershipRulesOfMacPrivacyMode) {
    MacPrivacyMode mode(kMacImplKey);
    EXPECT_EQ(mode.conn_id(), 0);
    EXPECT_EQ(mode.impl_key(), "privacy_mode_impl_macos");
    EXPECT_TRUE(mode.default_op_1());
    EXPECT_TRUE(mode.default_op_2());

    // Connection 0 with no owner: "already on" for it, nothing is switched.
    auto r = mode.turn_on(0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_FALSE(native_on());
    // A value of false, not an error: nobody owns the mode, so connection 6 could still take it.
    EXPECT_FALSE(*mode.check_turn_on(6));

    ASSERT_TRUE(mode.turn_on(5));
    EXPECT_TRUE(native_on());
    EXPECT_EQ(mode.conn_id(), 5);
    // The owner's second turn_on must answer true without touching the display tables, so the
    // write count may not move.
    auto writes = display::table_writes();
    EXPECT_TRUE(*mode.turn_on(5));
    EXPECT_EQ(display::table_writes(), writes);

    // The check has three answers: false when the mode is free, true for its owner, and this error
    // for another connection.
    EXPECT_EQ(error_of(mode.turn_on(6)), "Privacy occupied by another one.");
    EXPECT_EQ(error_of(mode.check_turn_on(6)), "Privacy occupied by another one.");
    EXPECT_TRUE(*mode.check_turn_on(5));
    EXPECT_EQ(error_of(mode.turn_off(6, PrivacyModeState::OffSucceeded)),
              "Failed to turn off privacy mode that belongs to someone else.");
    EXPECT_EQ(error_of(mode.check_turn_off(6)),
              "Failed to turn off privacy mode that belongs to someone else.");
    // Only a question: for connection 0 it succeeds although 5 is the owner, and the mode stays
    // on.
    EXPECT_TRUE(mode.check_turn_off(0));
    EXPECT_TRUE(native_on());
    EXPECT_EQ(mode.conn_id(), 5);

    // Connection 0 turns off privacy mode whoever owns it.
    EXPECT_TRUE(mode.turn_off(0, PrivacyModeState::OffByPeer));
    EXPECT_FALSE(native_on());
    EXPECT_EQ(mode.conn_id(), 0);
    EXPECT_TRUE(mode.turn_off(7, PrivacyModeState::OffUnknown));  // already off
}

TEST_F(Registry, FailedNativeSwitchesKeepOrClearTheOwnerAsTheyShould) {
    MacPrivacyMode mode(kMacImplKey);
    fail_restores(true);  // nor can the display be blacked out
    EXPECT_EQ(error_of(mode.turn_on(5)), "Failed to turn on privacy mode");
    // A failed switch-on records no owner, so the next connection is not refused because of it.
    EXPECT_EQ(mode.conn_id(), 0);

    fail_restores(false);
    ASSERT_TRUE(mode.turn_on(5));
    fail_restores(true);
    EXPECT_EQ(error_of(mode.turn_off(5, PrivacyModeState::OffSucceeded)),
              "Failed to turn off privacy mode");
    // A failed switch-off keeps 5 as the owner, so the same connection can still use the mode once
    // the display works again.
    EXPECT_EQ(mode.conn_id(), 5);

    fail_restores(false);
    ASSERT_TRUE(mode.turn_on(5));
    mode.clear();
    EXPECT_EQ(mode.conn_id(), 0);
    EXPECT_FALSE(native_on());
}

TEST_F(Registry, DestroyingTheObjectTurnsTheNativeModeOff) {
    {
        // Leaving this scope destroys the object without any turn_off call, and that alone must
        // bring the display's original tables back.
        auto mode = new_mac_privacy_mode(kMacImplKey);
        ASSERT_TRUE(mode->turn_on(3));
        EXPECT_TRUE(native_on());
    }
    EXPECT_FALSE(native_on());
    EXPECT_EQ(tables(1), original(1));
}

TEST_F(Registry, ActiveImplementationIsTheMacOneWhateverTheOption) {
    for (const char* value : {"", "privacy_mode_impl_virtual_display", "privacy_mode_impl_macos"}) {
        reset_privacy_mode_for_test();
        // Refreshing drops the cached options, so the read below sees the value about to be stored
        // and not the previous round's.
        ui_interface::refresh_ui_options_cache();
        Config::put_option("privacy-mode-impl-key", value);
        EXPECT_EQ(ui_interface::ui_option("privacy-mode-impl-key"), value);
        // The second reset makes the implementation get chosen again, now with the option in
        // place.
        reset_privacy_mode_for_test();
        ACTIVE_PRIVACY_MODE.read([&](const auto& active) {
            ASSERT_TRUE(active) << value;
            EXPECT_EQ(active->impl_key(), "privacy_mode_impl_macos");
            EXPECT_NE(dynamic_cast<MacPrivacyMode*>(active.get()), nullptr);
        });
    }
    EXPECT_FALSE(find_privacy_mode_creator("privacy_mode_impl_virtual_display"));
    EXPECT_TRUE(find_privacy_mode_creator("privacy_mode_impl_macos"));
}

TEST_F(Registry, OptionCacheIsTakenOnceAndKeptUntilRefreshed) {
    ui_interface::refresh_ui_options_cache();
    Config::put_option("privacy-mode-impl-key", "first");
    EXPECT_EQ(ui_interface::ui_option("privacy-mode-impl-key"), "first");
    Config::put_option("privacy-mode-impl-key", "second");
    // The copy is taken at the first read after a refresh, which is why "first", stored after the
    // refresh, was seen and "second" is not.
    EXPECT_EQ(ui_interface::ui_option("privacy-mode-impl-key"), "first");
    EXPECT_EQ(ui_interface::ui_option("no-such-option"), "");
    ui_interface::refresh_ui_options_cache();
    EXPECT_EQ(ui_interface::ui_option("privacy-mode-impl-key"), "second");
}

TEST_F(Registry, SwitchingToTheSameOrAnUnknownKeyKeepsTheObject) {
    PrivacyModeImpl* before = nullptr;
    ACTIVE_PRIVACY_MODE.write([&](auto& active) {
        before = active.get();
        ASSERT_TRUE(active->turn_on(5));
    });
    for (const char* key : {"privacy_mode_impl_macos", "privacy_mode_impl_unknown", ""}) {
        switch_privacy_mode_impl(key);
        ACTIVE_PRIVACY_MODE.read([&](const auto& active) {
            // The owner is checked along with the address, because a new object could land at the
            // same address but would start with owner 0.
            EXPECT_EQ(active.get(), before) << key;
            EXPECT_EQ(active->conn_id(), 5);
        });
        EXPECT_TRUE(native_on());
    }
}

TEST_F(Registry, CloseTurnsOffWhoeverOwnsIt) {
    ACTIVE_PRIVACY_MODE.write([](auto& active) { ASSERT_TRUE(active->turn_on(9)); });
    // Connection 0 closes a mode that 9 owns, so the owner is not compared here.
    auto outcome = turn_off_privacy_mode_on_close(0, PrivacyModeState::OffByPeer);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
    EXPECT_FALSE(native_on());
    // Already off: the native layer reports success.
    outcome = turn_off_privacy_mode_on_close(0, std::uint8_t{1});
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
    ACTIVE_PRIVACY_MODE.read([](const auto& active) { EXPECT_EQ(active->conn_id(), 0); });
}

}  // namespace
}  // namespace lumavane::privacy_mode
