/*
 * Checks what follows from a change of options made while an OptionChangeGuard is alive: a TLS
 * cache reset, a server restart, an audio service restart and a refreshed copy for the user
 * interface. Each test stores a whole option map through write() and then looks at counters, flags
 * and captured log lines. The counts build up within a test, so later expectations include the
 * effects of earlier writes.
 */
#include "ipc/option_guard.hpp"

#include <gtest/gtest.h>

#include "rendezvous_mediator/restart.hpp"
#include "server/audio_service/audio_service.hpp"
#include "support/config_fixture.hpp"
#include "ui_interface/ui_interface.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/log_capture.hpp"

namespace lumavane::ipc {
namespace {

namespace cfg = zel_common::config;
namespace audio = server::audio_service;
using rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS;

// At namespace scope, so that the captureless lambda installed in SetUp can count into it.
int g_tls_resets = 0;

class OptionGuardTest : public cfg::testing::ConfigTest {
  protected:
    // The base fixture is set up first and torn down last, so the audio reset runs on both sides
    // while the configuration fixture is in place.
    void SetUp() override {
        ConfigTest::SetUp();
        g_tls_resets = 0;
        set_tls_cache_reset([] { ++g_tls_resets; });
        for (auto& f : RENDEZVOUS_RESTART_FLAGS) f = false;
        audio::reset_for_test();
    }
    void TearDown() override {
        audio::reset_for_test();
        ConfigTest::TearDown();
    }
    // One options write under a guard.
    void write(cfg::OptionMap options) {
        // Declared before the record is read and stored, so the guard's lifetime spans the whole
        // change and has ended when write() returns. The map replaces the stored one: an option
        // left out of it is removed, which is itself a change.
        OptionChangeGuard guard;
        cfg::Config2 record = cfg::Config2::get();
        record.options = std::move(options);
        cfg::Config2::put(std::move(record));
    }
    zel_common::log::CaptureSink capture_;
};

TEST_F(OptionGuardTest, TlsFallbackChangeResetsTheCacheAndRestartsOnce) {
    // Two options change in one write, yet a single restart is logged.
    write({{"allow-insecure-tls-fallback", "Y"}, {"stop-service", "Y"}});
    EXPECT_EQ(g_tls_resets, 1);
    EXPECT_TRUE(RENDEZVOUS_RESTART_FLAGS[0] && RENDEZVOUS_RESTART_FLAGS[1]);
    EXPECT_EQ(capture_.count("server restart"), 1u);
}

TEST_F(OptionGuardTest, EachNetworkValueRaisesTheRestart) {
    // Each step repeats the earlier options and adds one, so exactly one value differs from the
    // step before. After step i the log must hold i + 1 restarts, for example 3 once "api-server"
    // is added.
    const std::vector<cfg::OptionMap> steps{
        {{"disable-udp", "N"}},
        {{"disable-udp", "N"}, {"allow-websocket", "Y"}},
        {{"disable-udp", "N"}, {"allow-websocket", "Y"}, {"api-server", "https://a.test"}},
        {{"disable-udp", "N"},
         {"allow-websocket", "Y"},
         {"api-server", "https://a.test"},
         {"custom-rendezvous-server", "rs.test"}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        write(steps[i]);
        EXPECT_EQ(capture_.count("server restart"), i + 1) << i;
    }
    write(steps.back());  // nothing watched changed
    write([&] {
        auto m = steps.back();
        m["unwatched"] = "x";
        return m;
    }());
    EXPECT_EQ(capture_.count("server restart"), steps.size());
    EXPECT_EQ(g_tls_resets, 0);
}

TEST_F(OptionGuardTest, AudioInputsRestartTheAudioService) {
    write({{"audio-input", "Mic"}});
    EXPECT_TRUE(audio::AUDIO_RESTART_REQUESTED);
    EXPECT_EQ(capture_.count("restart the audio service, freezing now..."), 1u);
    // "Mic" is repeated so that only the voice call input differs; the count going from 1 to 2 is
    // due to "Headset".
    write({{"audio-input", "Mic"}, {"voice-call-input", "Headset"}});
    EXPECT_EQ(audio::voice_call_input_device(), "Headset");
    EXPECT_EQ(capture_.count("restart the audio service, freezing now..."), 2u);
    // The same device again through the direct setter: nothing.
    audio::put_voice_call_input_device("Headset", true);
    EXPECT_EQ(capture_.count("restart the audio service, freezing now..."), 2u);
    // With false as the second argument, "Other" does not replace the device already set.
    audio::put_voice_call_input_device("Other", false);
    EXPECT_EQ(audio::voice_call_input_device(), "Headset");
    EXPECT_EQ(capture_.count("server restart"), 0u);
}

TEST_F(OptionGuardTest, AWriteRefreshesTheUserInterfacesCopyOfTheOptions) {
    write({{"api-server", "http://first.test"}});
    EXPECT_EQ(ui_interface::ui_option("api-server"), "http://first.test");
    // The second value shows that the copy is refreshed on each guarded write, not just filled by
    // the first.
    write({{"api-server", "http://second.test"}});
    EXPECT_EQ(ui_interface::ui_option("api-server"), "http://second.test");
    // A store without a guard (nothing in the service writes so) leaves the copy as it was.
    cfg::Config::put_option("api-server", "http://third.test");
    EXPECT_EQ(ui_interface::ui_option("api-server"), "http://second.test");
}

}  // namespace
}  // namespace lumavane::ipc
