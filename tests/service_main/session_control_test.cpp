/*
 * Checks that installing the session control services fills in the codec callbacks of the IPC
 * handler, and that a codec configuration stored through one callback can be read through another.
 */
#include "session_control.hpp"

#include <gtest/gtest.h>

#include "capsel/hwcodec.hpp"
#include "ipc/handler.hpp"
#include "support/config_fixture.hpp"

namespace lumavane {
namespace {

class SessionControl : public zel_common::config::testing::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // The service table is shared by the whole process, so it is saved here and put back in
        // TearDown.
        saved_ = ipc::handler_services();
        capsel::reset_hwcodec_for_test();
    }
    void TearDown() override {
        ipc::handler_services() = saved_;
        capsel::reset_hwcodec_for_test();
        ConfigTest::TearDown();
    }
    ipc::HandlerServices saved_;
};

TEST_F(SessionControl, HandlerCodecRowsReachTheCodecStore) {
    install_session_control_services();
    auto& s = ipc::handler_services();
    ASSERT_TRUE(s.get_hwcodec_config_json && s.set_hwcodec_config && s.check_hwcodec_config);
    EXPECT_EQ(s.get_hwcodec_config_json(), std::nullopt);
    // Rows go in by position and come out with names; the decode list, left out here, comes back
    // empty.
    s.set_hwcodec_config(R"([7,[["h264","H264",1,"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"]]])");
    EXPECT_EQ(
        s.get_hwcodec_config_json(),
        R"({"signature":7,"ram_encode":[{"name":"h264","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}],"ram_decode":[]})");
    s.check_hwcodec_config();  // a record is set: nothing starts
}

}  // namespace
}  // namespace lumavane
