// Background jobs on unnamed, detached threads with the default stack size.
#pragma once

#include <functional>

namespace lumavane::common {

// A thread that cannot be started is a broken invariant.
void spawn_detached_thread(std::function<void()> body);

}  // namespace lumavane::common
