/*
 * Passes the terminate request to the object runtime wrapper and, when that returns an error, ends
 * in a fatal report quoting it.
 */
#include "platform/macos/application.hpp"

#include <fmt/format.h>

#include "os/objc_runtime.hpp"
#include "zel_common/fatal.hpp"

namespace lumavane::platform::macos {

void terminate_application() {
    if (auto terminated = os::application_terminate(); !terminated)
        zel_common::fatal("liblumavane::platform::macos",
                          fmt::format("Uncaught exception {}", terminated.error()));
}

}  // namespace lumavane::platform::macos
