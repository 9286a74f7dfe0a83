// A WebRTC run time that cannot be built: one ERROR line, never retried, every connect fails.
// The run time is built once per process, so this runs in a child process of its own.
#include <gtest/gtest.h>

#include "support/run_async.hpp"
#include "zel_common/log_capture.hpp"
#include "zel_common/webrtc/webrtc_transport.hpp"

namespace zel_common {
namespace {

using lumavane::test::run_async;

void connect_without_runtime() {
    log::CaptureSink capture(log::Level::Debug);
    webrtc::fail_runtime_build_for_test("no threads left");
    for (int i = 0; i < 3; ++i) {
        auto r = run_async(WebRtcTransport::connect("webrtc://", 1000, false));
        if (r.ok() || r.error().message() != "WebRTC I/O runtime unavailable") std::exit(2);
    }
    { WebRtcTransport unconnected; }  // nothing to close, no run time to close it on
    auto errors = capture.records_for("zel_common::webrtc");
    if (errors.size() != 1 ||
        errors[0].message != "failed to build the WebRTC I/O runtime: no threads left" ||
        errors[0].level != log::Level::Error)
        std::exit(3);
    std::exit(0);
}

TEST(WebRtcRuntimeTest, ABuildThatFailsIsNeverRetried) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(connect_without_runtime(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zel_common
