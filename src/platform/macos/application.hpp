// The shared application object of the platform's object runtime.
#pragma once

namespace lumavane::platform::macos {

// Asks the shared application to terminate ([NSApp terminate:nil]). An exception raised by the
// call is a broken invariant.
void terminate_application();

}  // namespace lumavane::platform::macos
